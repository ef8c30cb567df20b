/*
 * Provides request handlers that run ahead of routing, and random UUIDs. RequestID and
 * PermissiveCORS add response headers and then call Next, except that an OPTIONS request is
 * answered with 204 without Next. Recovery calls Next inside a try block, so an exception from any
 * later handler becomes a logged 500.
 */
#include "platform/web/middleware.h"

#include <exception>
#include <random>

#include "platform/log/log.h"

namespace plomb::web {

namespace {

// Writes a version 4 UUID into out (36 characters).
void FormatUUID(char* out) {
  // Each thread seeds its own generator once from random_device, so no lock is needed.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t v = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // These set the version 4 and variant bits of the UUID layout.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12: 32 hex digits plus 4 hyphens make
    // 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[b[i] >> 4];
    *out++ = kHex[b[i] & 0x0f];
  }
}

}  // namespace

std::string NewUUID() {
  std::string out(36, '\0');
  FormatUUID(out.data());
  return out;
}

Handler RequestID() {
  return [](Context& ctx) {
    // An incoming id is echoed as it is; an empty value counts as absent.
    std::string_view own = ctx.Header("X-Request-Id");
    char fresh[36];
    if (own.empty()) {
      FormatUUID(fresh);
      own = std::string_view(fresh, sizeof fresh);
    }
    // Added before Next, and Abort keeps headers, so the id is present even on a 500 answer.
    ctx.AddHeader("X-Request-Id", own);
    ctx.Next();
  };
}

Handler Recovery() {
  return [](Context& ctx) {
    try {
      ctx.Next();
    } catch (const std::exception& e) {
      log::Error("http handler failed on {} {}: {}", ctx.Method(), ctx.Path(), e.what());
      // Abort discards the partial body and any file that a failing handler left behind.
      ctx.Abort(500);
    } catch (...) {
      log::Error("http handler failed on {} {}: unknown exception", ctx.Method(), ctx.Path());
      ctx.Abort(500);
    }
  };
}

Handler PermissiveCORS() {
  return [](Context& ctx) {
    // A preflight request ends here with 204, because Next is never called on this path.
    const bool preflight = ctx.Method() == "OPTIONS";
    ctx.AddHeader("Vary", "Origin");
    if (preflight) {
      ctx.AddHeader("Vary", "Access-Control-Request-Method");
      ctx.AddHeader("Vary", "Access-Control-Request-Headers");
    }
    std::string_view origin = ctx.Header("Origin");
    ctx.AddHeader("Access-Control-Allow-Origin", origin.empty() ? std::string_view("*") : origin);
    ctx.AddHeader("Access-Control-Allow-Credentials", "true");
    ctx.AddHeader("Referrer-Policy", "no-referrer-when-downgrade");
    ctx.AddHeader("Access-Control-Expose-Headers", "*, Authorization, X-Authorization");
    if (preflight) {
      ctx.AddHeader("Access-Control-Allow-Methods", "*");
      ctx.AddHeader("Access-Control-Allow-Headers", "*");
      ctx.AddHeader("Access-Control-Max-Age", "86400");
      ctx.SetStatus(204);
      ctx.StopExecution();
      return;
    }
    ctx.Next();
  };
}

}  // namespace plomb::web
