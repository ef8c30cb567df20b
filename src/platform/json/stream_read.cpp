/*
 * Decodes a body straight from nlohmann's SAX events with no full document. StreamReader routes
 * each scalar to the scalar op of the slot it fills, and each object or array start to that slot's
 * object or array op. Those ops can push a frame through PushContainer, whose next function then
 * turns later keys and elements into slots. A slot without ops makes the reader skip the whole
 * value. StartTree, and ScalarTree for a lone scalar, build a Codec's value as a document node and
 * pass it to a TreeFn. Any event that returns false, or any thrown json exception, makes StreamRun
 * give false.
 */
#include "platform/json/stream_read.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace plomb::json::detail {

// Takes nlohmann's parse events (its SAX interface) and routes each value to
// the slot it fills. Returning false from an event ends the parse.
class StreamReader {
 public:
  using Json = nlohmann::json;

  // pending_ starts as the root slot, so the first value, which has no frame above it, fills root.
  explicit StreamReader(Slot root) : pending_(root) {}

  bool null() {
    if (skip_ > 0) return true;
    if (tree_) return tree_->null();
    return Value(Scalar{});
  }
  bool boolean(bool b) {
    if (skip_ > 0) return true;
    if (tree_) return tree_->boolean(b);
    Scalar s;
    s.kind = Scalar::Kind::kBool;
    s.b = b;
    return Value(s);
  }
  bool number_integer(Json::number_integer_t i) {
    if (skip_ > 0) return true;
    if (tree_) return tree_->number_integer(i);
    Scalar s;
    s.kind = Scalar::Kind::kInt;
    s.i = i;
    return Value(s);
  }
  bool number_unsigned(Json::number_unsigned_t u) {
    if (skip_ > 0) return true;
    if (tree_) return tree_->number_unsigned(u);
    Scalar s;
    s.kind = Scalar::Kind::kUint;
    s.u = u;
    return Value(s);
  }
  bool number_float(Json::number_float_t d, const Json::string_t& text) {
    if (skip_ > 0) return true;
    if (tree_) return tree_->number_float(d, text);
    Scalar s;
    s.kind = Scalar::Kind::kFloat;
    s.d = d;
    return Value(s);
  }
  bool string(Json::string_t& text) {
    if (skip_ > 0) return true;
    if (tree_) return tree_->string(text);
    Scalar s;
    s.kind = Scalar::Kind::kString;
    s.s = text;
    return Value(s);
  }
  bool binary(Json::binary_t&) { return false; }  // never in JSON text

  bool start_object(std::size_t n) {
    // skip_ counts nesting inside an ignored value; a skipped {"a":[1]} goes 1, 2, 1, 0, and at 0
    // normal routing resumes.
    if (skip_ > 0) return ++skip_, true;
    // Inside a tree the depth is counted so that EndTreeLevel knows when the Codec's value is
    // closed.
    if (tree_) return ++tree_depth_, tree_->start_object(n);
    Slot slot;
    if (!Take(slot)) return false;
    if (slot.ops == nullptr) return skip_ = 1, true;
    return slot.ops->object(slot.v, *this);
  }
  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    if (tree_) return tree_->key(k);
    Frame& f = Top();
    // The top frame's next resolves the key into pending_ and may update the frame's seen word; a
    // false return ends the parse.
    return f.next(f.v, f.seen, k, pending_);
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    if (tree_) return tree_->end_object() && EndTreeLevel();
    // Outside skip and tree mode the frame on top is this container's own, so popping it hands
    // control back to the enclosing one.
    Pop();
    return true;
  }
  bool start_array(std::size_t n) {
    if (skip_ > 0) return ++skip_, true;
    if (tree_) return ++tree_depth_, tree_->start_array(n);
    Slot slot;
    if (!Take(slot)) return false;
    if (slot.ops == nullptr) return skip_ = 1, true;
    return slot.ops->array(slot.v, *this);
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    if (tree_) return tree_->end_array() && EndTreeLevel();
    Pop();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  void Push(NextFn next, void* v, bool array) {
    Frame f{next, v, 0, array};
    // The first kInline frames live in inline_, deeper ones in more_; Top and Pop pick by depth_.
    if (depth_ < kInline) inline_[depth_] = f;
    else more_.push_back(f);
    ++depth_;
  }

  void BeginTree(bool array, void* v, TreeFn fn) {
    tree_root_ = nullptr;
    // The tree opens its first level here because the start event that led to BeginTree has
    // already been consumed; tree_depth_ 1 stands for that level.
    tree_.emplace(tree_root_, true);
    tree_depth_ = 1;
    tree_v_ = v;
    tree_fn_ = fn;
    if (array) tree_->start_array(static_cast<std::size_t>(-1));
    else tree_->start_object(static_cast<std::size_t>(-1));
  }

 private:
  struct Frame {
    NextFn next;
    void* v;
    std::uint64_t seen;
    bool array;
  };
  static constexpr std::size_t kInline = 16;

  // Needs depth_ > 0; at depth_ 16 the top is inline_[15].
  Frame& Top() { return depth_ <= kInline ? inline_[depth_ - 1] : more_.back(); }
  void Pop() {
    if (depth_ > kInline) more_.pop_back();
    --depth_;
  }

  // The slot of the value that starts now: an array's next element, else
  // the one a key (or the start) named.
  bool Take(Slot& slot) {
    if (depth_ > 0) {
      Frame& f = Top();
      // An array element gets an empty key and its slot straight from next; pending_ is left
      // alone.
      if (f.array) return f.next(f.v, f.seen, {}, slot);
    }
    slot = pending_;
    return true;
  }

  bool Value(const Scalar& s) {
    Slot slot;
    if (!Take(slot)) return false;
    // A slot without ops takes the scalar and drops it.
    return slot.ops == nullptr || slot.ops->scalar(slot.v, s);
  }

  bool EndTreeLevel() {
    // For a Codec value {"a":{}} the depth goes 1, 2, 1, 0, and only the last end calls tree_fn_.
    if (--tree_depth_ > 0) return true;
    bool ok = tree_fn_(tree_v_, tree_root_);
    // Once reset, later events are routed normally again.
    tree_.reset();
    tree_root_ = nullptr;
    return ok;
  }

  Slot pending_;
  std::size_t skip_ = 0;  // depth inside a skipped value
  Frame inline_[kInline];
  std::vector<Frame> more_;
  std::size_t depth_ = 0;
  // A Codec's value being built.
  Json tree_root_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> tree_;
  std::size_t tree_depth_ = 0;
  void* tree_v_ = nullptr;
  TreeFn tree_fn_ = nullptr;
};

void PushContainer(StreamReader& r, NextFn next, void* v, bool array) { r.Push(next, v, array); }

void StartTree(StreamReader& r, bool array, void* v, TreeFn fn) { r.BeginTree(array, v, fn); }

// A null Scalar leaves j as a default null.
bool ScalarTree(const Scalar& s, void* v, TreeFn fn) {
  nlohmann::json j;
  switch (s.kind) {
    case Scalar::Kind::kNull: break;
    case Scalar::Kind::kBool: j = s.b; break;
    case Scalar::Kind::kInt: j = s.i; break;
    case Scalar::Kind::kUint: j = s.u; break;
    case Scalar::Kind::kFloat: j = s.d; break;
    case Scalar::Kind::kString: j = std::string(s.s); break;
  }
  return fn(v, j);
}

bool StreamRun(std::string_view body, Slot root) {
  StreamReader r(root);
  try {
    // parse_error returns false, so a syntax error gives false here.
    return nlohmann::json::sax_parse(body.begin(), body.end(), &r);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace plomb::json::detail
