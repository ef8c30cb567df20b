/*
 * Turns the kit's Replies and middleware errors into framework handlers and writes the JSON
 * envelope.
 */
#include "toolkit/api/handler.h"

namespace plomb::toolkit::api {

std::string Envelope(const Reply& reply) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Keys are written data, message, status, which is sorted order; an error takes the place of any
  // result.
  if (const auto& err = reply.Failure()) {
    w.PlainKey("message");
    w.String(err->Text());
    w.PlainKey("status");
    w.Uint(err->Code());
  } else {
    if (const auto& data = reply.Result()) {
      w.PlainKey("data");
      // The result is already encoded, so it goes in as it stands: Data::Null() gives "data":null.
      w.Raw(data->Json());
    }
    w.PlainKey("message");
    w.String("success");
    w.PlainKey("status");
    w.Uint(0);
  }
  w.EndObject();
  return out;
}

web::Handler JSONHandler(Handler handler) {
  return [handler = std::move(handler)](web::Context& web) {
    Context ctx(web);
    Reply reply = handler(ctx);
    // The status is 200 even for an error; the code travels in the envelope's "status".
    web.SetStatus(200);
    web.WriteJSON(Envelope(reply));
    // A failure ends the chain here; only a success lets later handlers run.
    if (!reply.Failure()) web.Next();
  };
}

web::Handler CreateMiddleware(MiddlewareHandler middleware) {
  return [middleware = std::move(middleware)](web::Context& web) {
    Context ctx(web);
    std::optional<Error> err = middleware(ctx);
    // No error: the chain goes on untouched.
    if (!err) return web.Next();
    web.SetStatus(err->StatusCode());
    web.WriteText(err->Text());
    // After the error's HTTP status and plain text, later handlers do not run.
    web.StopExecution();
  };
}

web::Handler WithCORS() {
  return CreateMiddleware([](Context& ctx) -> std::optional<Error> {
    // A second Allow-Origin value makes browsers refuse the answer, so the
    // framework's own value (the request's origin) is kept when there is one.
    if (ctx.Web().ResponseHeaders("Access-Control-Allow-Origin").empty()) {
      ctx.Web().AddHeader("Access-Control-Allow-Origin", "*");
    }
    ctx.Web().AddHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    ctx.Web().AddHeader("Access-Control-Allow-Headers", "Token");
    return std::nullopt;
  });
}

}  // namespace plomb::toolkit::api
