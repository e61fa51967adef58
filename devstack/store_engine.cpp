/*
 * Serves the unary RPCs of the zorvan.store.v1.Store service from in-memory tables, one per record
 * kind, by reading each method's request and reply types through protobuf reflection. The
 * constructor classifies every method once into an Op: an action plus the request and reply fields
 * it reads and writes, keyed by method descriptor. handle() first looks for an answer rule by
 * method name, then dispatches the Op to create, update, find, find_many or remove with mutex_
 * held. Records are keyed by their string id, and a sequence number gives listings their
 * first-stored order. Stream scripts are only checked and kept here, under their own
 * scripts_mutex_, and filter and relations rules hook into listings and single finds.
 */
#include "devstack/store_engine.hpp"

#include "devstack/rules.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <google/protobuf/util/message_differencer.h>

#include "zorvan/store/v1/store_service.pb.h"

namespace zorvan::devstack {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// Full name looked up in the generated pool; every method of this service is classified once, at
// construction.
constexpr const char* kStoreService = "zorvan.store.v1.Store";

// Null when the field is missing, repeated or not a string; used for `id`, for the request id of
// Find and Delete, and for `token`.
const FD* string_field(const pb::Descriptor& type, const char* name) {
  const FD* f = type.FindFieldByName(name);
  return f && !f->is_repeated() && f->cpp_type() == FD::CPPTYPE_STRING ? f : nullptr;
}

const FD* id_field(const pb::Descriptor& type) { return string_field(type, "id"); }

// A message type is a store record exactly when it has a singular string `id`; every
// classification below rests on this test.
bool is_record(const pb::Descriptor& type) { return id_field(type) != nullptr; }

// Precondition: the record's type passes is_record, or id_field is null here.
std::string id_of(const pb::Message& record) {
  return record.GetReflection()->GetString(record, id_field(*record.GetDescriptor()));
}

// The first singular field holding a record; the only one when `only` is set.
const FD* record_field(const pb::Descriptor& type, bool only) {
  const FD* found = nullptr;
  for (int i = 0; i < type.field_count(); ++i) {
    const FD* f = type.field(i);
    if (f->is_repeated() || f->cpp_type() != FD::CPPTYPE_MESSAGE || !is_record(*f->message_type())) continue;
    if (!only) return f;
    if (found) return nullptr;
    found = f;
  }
  return found;
}

// The only repeated field holding records.
const FD* record_list_field(const pb::Descriptor& type) {
  const FD* found = nullptr;
  for (int i = 0; i < type.field_count(); ++i) {
    const FD* f = type.field(i);
    if (!f->is_repeated() || f->is_map() || f->cpp_type() != FD::CPPTYPE_MESSAGE || !is_record(*f->message_type())) {
      continue;
    }
    if (found) return nullptr;
    found = f;
  }
  return found;
}

// Sets a google.protobuf.Timestamp field named `name` to now, when the record has one.
void stamp_now(pb::Message& record, const char* name) {
  const FD* f = record.GetDescriptor()->FindFieldByName(name);
  if (!f || f->is_repeated() || f->cpp_type() != FD::CPPTYPE_MESSAGE ||
      f->message_type()->full_name() != "google.protobuf.Timestamp") {
    return;
  }
  // The epoch is split into whole seconds and the remainder: 1.25 s gives seconds 1 and nanos
  // 250000000, so nanos stays below one second and fits the int32 field.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  pb::Message* stamp = record.GetReflection()->MutableMessage(&record, f);
  const pb::Reflection* r = stamp->GetReflection();
  r->SetInt64(stamp, stamp->GetDescriptor()->FindFieldByName("seconds"), seconds.count());
  r->SetInt32(stamp, stamp->GetDescriptor()->FindFieldByName("nanos"), static_cast<std::int32_t>(nanos.count()));
}

// "ApiKey" -> "api_key".
std::string snake_case(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Only message fields must share a descriptor; any two enums, or a string and a bytes field, count
// as the same type here.
bool same_type(const FD& a, const FD& b) {
  if (a.cpp_type() != b.cpp_type()) return false;
  if (a.cpp_type() == FD::CPPTYPE_MESSAGE) return a.message_type() == b.message_type();
  return true;
}

// Equality of one value of field `fa` of `a` and one of `fb` of `b`; an index
// of -1 reads a singular field.
bool value_equal(const pb::Message& a, const FD& fa, int ia, const pb::Message& b, const FD& fb, int ib) {
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
// A negative index reads the singular getter, any other the repeated getter at that index.
#define ZORVAN_VALUE(getter, m, r, f, i) ((i) < 0 ? (r)->Get##getter((m), &(f)) : (r)->GetRepeated##getter((m), &(f), (i)))
#define ZORVAN_EQUAL(getter) return ZORVAN_VALUE(getter, a, ra, fa, ia) == ZORVAN_VALUE(getter, b, rb, fb, ib)
  switch (fa.cpp_type()) {
    case FD::CPPTYPE_INT32: ZORVAN_EQUAL(Int32);
    case FD::CPPTYPE_INT64: ZORVAN_EQUAL(Int64);
    case FD::CPPTYPE_UINT32: ZORVAN_EQUAL(UInt32);
    case FD::CPPTYPE_UINT64: ZORVAN_EQUAL(UInt64);
    case FD::CPPTYPE_DOUBLE: ZORVAN_EQUAL(Double);
    case FD::CPPTYPE_FLOAT: ZORVAN_EQUAL(Float);
    case FD::CPPTYPE_BOOL: ZORVAN_EQUAL(Bool);
    case FD::CPPTYPE_ENUM: ZORVAN_EQUAL(EnumValue);
    case FD::CPPTYPE_STRING: ZORVAN_EQUAL(String);
    case FD::CPPTYPE_MESSAGE:
      return pb::util::MessageDifferencer::Equals(ZORVAN_VALUE(Message, a, ra, fa, ia),
                                                  ZORVAN_VALUE(Message, b, rb, fb, ib));
  }
#undef ZORVAN_EQUAL
#undef ZORVAN_VALUE
  // Reached only for a C++ type outside the cases above.
  return false;
}

// A singular field counts as one value even when unset, so a record's unset field is compared as
// its default: a filter name "x" against an unset name compares "x" with "".
int count_of(const pb::Message& m, const FD& f) { return f.is_repeated() ? m.GetReflection()->FieldSize(m, &f) : 1; }
int index_of(const FD& f, int i) { return f.is_repeated() ? i : -1; }

// Whether some value of `ff` in `filter` equals some value of `rf` in `record`.
bool any_equal(const pb::Message& filter, const FD& ff, const pb::Message& record, const FD& rf) {
  const int nf = count_of(filter, ff);
  const int nr = count_of(record, rf);
  for (int i = 0; i < nf; ++i) {
    for (int j = 0; j < nr; ++j) {
      if (value_equal(filter, ff, index_of(ff, i), record, rf, index_of(rf, j))) return true;
    }
  }
  return false;
}

bool is_set(const pb::Message& m, const FD& f) {
  const pb::Reflection* r = m.GetReflection();
  // For proto3 scalars without presence HasField means "not the default".
  return f.is_repeated() ? r->FieldSize(m, &f) > 0 : r->HasField(m, &f);
}

}  // namespace

// Walks the filter's fields in declaration order, and the first field that fails rejects the
// record.
bool default_filter_match(const pb::Message& filter, const pb::Message& record,
                          const std::vector<std::string_view>& skip) {
  const pb::Descriptor& kind = *record.GetDescriptor();
  const pb::Descriptor& type = *filter.GetDescriptor();
  for (int i = 0; i < type.field_count(); ++i) {
    const FD& ff = *type.field(i);
    // Unset filter fields impose nothing, so an empty filter passes every record; map fields are
    // never compared.
    if (!is_set(filter, ff) || ff.is_map()) continue;
    if (std::find(skip.begin(), skip.end(), ff.name()) != skip.end()) continue;
    // Matched by name alone; a counterpart of another type is dropped at the type check below.
    const FD* rf = kind.FindFieldByName(ff.name());
    // Example: a filter with chassis_ids ["a", "b"] on a Chassis without such a field passes a
    // record whose id is "a". Any other field without a counterpart is ignored.
    if (!rf) {
      const FD* id = id_field(kind);
      bool id_list = ff.is_repeated() && ff.cpp_type() == FD::CPPTYPE_STRING &&
                     (ff.name() == "ids" || ff.name() == snake_case(kind.name()) + "_ids");
      if (id && id_list && !any_equal(filter, ff, record, *id)) return false;
      continue;
    }
    if (rf->is_map() || !same_type(ff, *rf)) continue;
    // A oneof member that is not the one set holds no value.
    if (rf->real_containing_oneof() && !record.GetReflection()->HasField(record, rf)) return false;
    if (!any_equal(filter, ff, record, *rf)) return false;
  }
  return true;
}

// What handle() does for a method; Op starts as unimplemented, so a method no branch of classify
// recognises answers UNIMPLEMENTED.
enum class Action {
  unimplemented,
  noop,
  track,
  access_token,
  create,
  update,
  find,
  find_many,
  remove,
  server_stream,
  client_stream
};

// Per-method plan built once by classify; `kind` names the table, and each field pointer belongs
// to the request or reply type of that method.
struct StoreEngine::Op {
  Action action = Action::unimplemented;
  const pb::Descriptor* kind = nullptr;
  const FD* request_record = nullptr;  // Create, Update
  const FD* request_id = nullptr;      // Find, Delete
  const FD* filter = nullptr;          // Find many; may be absent
  const FD* reply_record = nullptr;    // may be absent for Delete
};

namespace {

// Declared ahead so the constructor can classify methods; defined below.
std::unique_ptr<StoreEngine::Op> classify(const pb::MethodDescriptor& method);

}  // namespace

// random_ is seeded from std::random_device, so generated ids differ from run to run.
StoreEngine::StoreEngine() : random_(std::random_device{}()) {
  // Naming a message of the service's file links it into the generated pool.
  (void)store::v1::NoopRequest::descriptor();
  const pb::ServiceDescriptor* service = pb::DescriptorPool::generated_pool()->FindServiceByName(kStoreService);
  // Without the service the engine could serve nothing, so construction fails outright.
  if (!service) throw std::runtime_error(std::string("no service ") + kStoreService + " in the generated pool");
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    // ops_ is written only here, so handle() and action_of read it without a lock.
    ops_.emplace(method, classify(*method));
  }
  // Runs last, once every method of the service has its Op.
  register_family_rules(*this);
}

StoreEngine::~StoreEngine() = default;

namespace {

// Bidirectional streams stay unimplemented; one-way streams are typed by direction alone; unary
// methods by name prefix and the shape of their messages.
std::unique_ptr<StoreEngine::Op> classify(const pb::MethodDescriptor& method) {
  auto op = std::make_unique<StoreEngine::Op>();
  if (method.client_streaming() && method.server_streaming()) return op;
  if (method.server_streaming() || method.client_streaming()) {
    op->action = method.server_streaming() ? Action::server_stream : Action::client_stream;
    return op;
  }
  const std::string& name = method.name();
  const pb::Descriptor& in = *method.input_type();
  const pb::Descriptor& out = *method.output_type();
  auto starts = [&](std::string_view prefix) { return name.starts_with(prefix); };

  if (name == "Noop") {
    op->action = Action::noop;
  } else if (name == "TrackActiveAccount") {
    op->action = Action::track;
  } else if (name == "FindAccessToken") {
    op->action = Action::access_token;
  } else if (starts("Create") || starts("Update")) {
    const FD* record = record_field(in, true);
    if (!record) return op;
    op->action = starts("Create") ? Action::create : Action::update;
    op->kind = record->message_type();
    op->request_record = record;
    const FD* reply = record_field(out, false);
    if (reply && reply->message_type() == op->kind) op->reply_record = reply;
  } else if (starts("Find")) {
    if (const FD* list = record_list_field(out)) {
      op->action = Action::find_many;
      op->kind = list->message_type();
      op->reply_record = list;
      const FD* filter = in.FindFieldByName("filter");
      if (filter && !filter->is_repeated() && filter->cpp_type() == FD::CPPTYPE_MESSAGE) op->filter = filter;
    } else if (const FD* record = record_field(out, false); record && string_field(in, "id")) {
      op->action = Action::find;
      op->kind = record->message_type();
      op->reply_record = record;
      op->request_id = string_field(in, "id");
    }
  } else if (starts("Delete")) {
    const FD* id = string_field(in, "id");
    const FD* record = record_field(out, false);
    const pb::Descriptor* kind =
        record ? record->message_type()
               : pb::DescriptorPool::generated_pool()->FindMessageTypeByName(method.service()->file()->package() + "." +
                                                                            name.substr(6));
    // No string id in the request, or no such record type, leaves the method unimplemented.
    if (!id || !kind || !is_record(*kind)) return op;
    op->action = Action::remove;
    op->kind = kind;
    op->reply_record = record;
    op->request_id = id;
  }
  return op;
}

}  // namespace

// Draws 20 characters from the 32 symbols, each as the generator's value modulo 32, and draws
// again on a clash with the table; callers hold mutex_.
std::string StoreEngine::fresh_id(const Table& table) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  for (;;) {
    std::string id(20, '0');
    for (char& c : id) c = kDigits[random_() % 32];
    if (!table.by_id.contains(id)) return id;
  }
}

// operator[] creates the table and entry on first use; the sequence is set only for an entry
// without a record, so replacing a record keeps its place in listings, while one stored again
// after removal goes last.
void StoreEngine::store(const pb::Descriptor& kind, const std::string& id, std::unique_ptr<pb::Message> record) {
  Entry& entry = tables_[&kind].by_id[id];
  if (!entry.record) entry.seq = next_seq_++;
  entry.record = std::move(record);
}

// Pointers point into tables_ and stay valid only while mutex_ is held and the table is unchanged;
// an unknown kind gives an empty list.
std::vector<const pb::Message*> StoreEngine::ordered(const pb::Descriptor& kind) const {
  std::vector<const Entry*> entries;
  if (auto t = tables_.find(&kind); t != tables_.end()) {
    for (const auto& [id, entry] : t->second.by_id) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<const pb::Message*> out;
  out.reserve(entries.size());
  for (const Entry* e : entries) out.push_back(e->record.get());
  return out;
}

// Throws std::invalid_argument before locking; unlike create it replaces an existing id and stamps
// no time.
std::string StoreEngine::put(const pb::Message& record) {
  const pb::Descriptor& kind = *record.GetDescriptor();
  if (!is_record(kind)) throw std::invalid_argument(kind.full_name() + " has no string id");
  std::lock_guard lock(mutex_);
  std::unique_ptr<pb::Message> copy(record.New());
  copy->CopyFrom(record);
  std::string id = id_of(*copy);
  if (id.empty()) {
    id = fresh_id(tables_[&kind]);
    copy->GetReflection()->SetString(copy.get(), id_field(kind), id);
  }
  store(kind, id, std::move(copy));
  return id;
}

// Null for an unknown kind or id; the answer is a copy, so changing it leaves the store as it was.
std::unique_ptr<pb::Message> StoreEngine::get(const pb::Descriptor& kind, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto t = tables_.find(&kind);
  if (t == tables_.end()) return nullptr;
  auto e = t->second.by_id.find(id);
  if (e == t->second.by_id.end()) return nullptr;
  std::unique_ptr<pb::Message> copy(e->second.record->New());
  copy->CopyFrom(*e->second.record);
  return copy;
}

// Copies in first-stored order, taken under one lock so the listing is consistent.
std::vector<std::unique_ptr<pb::Message>> StoreEngine::all(const pb::Descriptor& kind) const {
  std::lock_guard lock(mutex_);
  std::vector<std::unique_ptr<pb::Message>> out;
  for (const pb::Message* record : ordered(kind)) {
    out.emplace_back(record->New())->CopyFrom(*record);
  }
  return out;
}

// Drops the tables only: tokens and the three kinds of rule stay, and the sequence counter keeps
// counting.
void StoreEngine::clear() {
  std::lock_guard lock(mutex_);
  tables_.clear();
}

void StoreEngine::add_access_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(std::move(token));
}

// An empty function removes the rule, restoring default_filter_match for that RPC; the same holds
// for the two setters below.
void StoreEngine::set_filter_rule(const std::string& rpc, FilterRule rule) {
  std::lock_guard lock(mutex_);
  if (rule) {
    rules_[rpc] = std::move(rule);
  } else {
    rules_.erase(rpc);
  }
}

void StoreEngine::set_answer_rule(const std::string& rpc, AnswerRule rule) {
  std::lock_guard lock(mutex_);
  if (rule) {
    answer_rules_[rpc] = std::move(rule);
  } else {
    answer_rules_.erase(rpc);
  }
}

void StoreEngine::set_relations_rule(const std::string& rpc, RelationsRule rule) {
  std::lock_guard lock(mutex_);
  if (rule) {
    relations_rules_[rpc] = std::move(rule);
  } else {
    relations_rules_.erase(rpc);
  }
}

// The answer rule is found by short method name ("LocateDevice") and takes precedence over any
// classification, running with the lock held.
grpc::Status StoreEngine::handle(const pb::MethodDescriptor& method, const pb::Message& request, pb::Message& reply) {
  {
    std::lock_guard lock(mutex_);
    if (auto rule = answer_rules_.find(method.name()); rule != answer_rules_.end()) {
      return rule->second(request, reply, *this);
    }
  }
  // The lock is released between the two steps; ops_ needs none since it never changes after
  // construction.
  auto found = ops_.find(&method);
  const Op* op = found == ops_.end() ? nullptr : found->second.get();
  if (!op || op->action == Action::unimplemented) {
    return {grpc::StatusCode::UNIMPLEMENTED, method.name() + " is not served by the store stand-in"};
  }
  std::lock_guard lock(mutex_);
  switch (op->action) {
    case Action::noop:
    case Action::track:
      return grpc::Status::OK;
    case Action::access_token: {
      const FD* token = string_field(*request.GetDescriptor(), "token");
      // A request without a string `token` field, or a token never added, answers NOT_FOUND.
      if (token && tokens_.contains(request.GetReflection()->GetString(request, token))) return grpc::Status::OK;
      return {grpc::StatusCode::NOT_FOUND, "Access token not found"};
    }
    case Action::create:
      return create(*op, request, reply);
    case Action::update:
      return update(*op, request, reply);
    case Action::find:
      return find(*op, method.name(), request, reply);
    case Action::find_many:
      return find_many(*op, method.name(), request, reply);
    case Action::remove:
      return remove(*op, request, reply);
    // Streams are served elsewhere from their plans, so reaching handle() answers UNIMPLEMENTED
    // below.
    case Action::server_stream:
    case Action::client_stream:
    case Action::unimplemented:
      break;
  }
  return {grpc::StatusCode::UNIMPLEMENTED, method.name()};
}

namespace {

// A method of another service is not in ops_ and counts as unimplemented.
Action action_of(const std::unordered_map<const pb::MethodDescriptor*, std::unique_ptr<StoreEngine::Op>>& ops,
                 const pb::MethodDescriptor& method) {
  auto found = ops.find(&method);
  return found == ops.end() ? Action::unimplemented : found->second->action;
}

}  // namespace

// Checked before taking scripts_mutex_; the plan is shared as const, so a stream already running
// keeps its plan when a later script replaces it.
void StoreEngine::script_stream(const pb::MethodDescriptor& method, StreamPlan plan) {
  if (action_of(ops_, method) != Action::server_stream) {
    throw std::invalid_argument(method.full_name() + " is not a server-streaming store RPC");
  }
  auto shared = std::make_shared<const StreamPlan>(std::move(plan));
  std::lock_guard lock(scripts_mutex_);
  streams_[&method] = std::move(shared);
}

void StoreEngine::script_client_stream(const pb::MethodDescriptor& method, ClientStreamPlan plan) {
  if (action_of(ops_, method) != Action::client_stream) {
    throw std::invalid_argument(method.full_name() + " is not a client-streaming store RPC");
  }
  auto shared = std::make_shared<const ClientStreamPlan>(std::move(plan));
  std::lock_guard lock(scripts_mutex_);
  client_streams_[&method] = std::move(shared);
}

// Null when the stream was never scripted; the caller keeps the plan alive by its own pointer.
std::shared_ptr<const StoreEngine::StreamPlan> StoreEngine::stream_plan(const pb::MethodDescriptor& method) const {
  std::lock_guard lock(scripts_mutex_);
  auto found = streams_.find(&method);
  return found == streams_.end() ? nullptr : found->second;
}

std::shared_ptr<const StoreEngine::ClientStreamPlan> StoreEngine::client_stream_plan(
    const pb::MethodDescriptor& method) const {
  std::lock_guard lock(scripts_mutex_);
  auto found = client_streams_.find(&method);
  return found == client_streams_.end() ? nullptr : found->second;
}

// Caller holds mutex_. A given id is kept unless already taken (ALREADY_EXISTS); an empty one is
// generated. created_at is stamped, overriding any value sent.
grpc::Status StoreEngine::create(const Op& op, const pb::Message& request, pb::Message& reply) {
  const pb::Message& given = request.GetReflection()->GetMessage(request, op.request_record);
  std::unique_ptr<pb::Message> record(given.New());
  record->CopyFrom(given);
  Table& table = tables_[op.kind];
  std::string id = id_of(*record);
  if (id.empty()) {
    id = fresh_id(table);
    record->GetReflection()->SetString(record.get(), id_field(*op.kind), id);
  } else if (table.by_id.contains(id)) {
    return {grpc::StatusCode::ALREADY_EXISTS, op.kind->name() + " already exists"};
  }
  stamp_now(*record, "created_at");
  // The reply is copied before the record is moved into the table.
  if (op.reply_record) reply.GetReflection()->MutableMessage(&reply, op.reply_record)->CopyFrom(*record);
  store(*op.kind, id, std::move(record));
  return grpc::Status::OK;
}

// The request's record replaces the stored one whole, not merged, so fields it leaves unset are
// cleared; the entry's sequence is kept, and an unknown id answers NOT_FOUND.
grpc::Status StoreEngine::update(const Op& op, const pb::Message& request, pb::Message& reply) {
  const pb::Message& given = request.GetReflection()->GetMessage(request, op.request_record);
  const std::string id = id_of(given);
  auto t = tables_.find(op.kind);
  if (t == tables_.end() || !t->second.by_id.contains(id)) {
    return {grpc::StatusCode::NOT_FOUND, op.kind->name() + " not found"};
  }
  std::unique_ptr<pb::Message> record(given.New());
  record->CopyFrom(given);
  stamp_now(*record, "updated_at");
  if (op.reply_record) reply.GetReflection()->MutableMessage(&reply, op.reply_record)->CopyFrom(*record);
  store(*op.kind, id, std::move(record));
  return grpc::Status::OK;
}

// The relations rule runs after the reply holds the copy, and reads the stored record rather than
// the reply.
grpc::Status StoreEngine::find(const Op& op, const std::string& rpc, const pb::Message& request, pb::Message& reply) {
  const std::string id = request.GetReflection()->GetString(request, op.request_id);
  auto t = tables_.find(op.kind);
  if (t == tables_.end()) return {grpc::StatusCode::NOT_FOUND, op.kind->name() + " not found"};
  auto e = t->second.by_id.find(id);
  if (e == t->second.by_id.end()) return {grpc::StatusCode::NOT_FOUND, op.kind->name() + " not found"};
  reply.GetReflection()->MutableMessage(&reply, op.reply_record)->CopyFrom(*e->second.record);
  if (auto r = relations_rules_.find(rpc); r != relations_rules_.end()) r->second(request, *e->second.record, reply, *this);
  return grpc::Status::OK;
}

// Without a filter field, or with it unset, every record of the kind is listed in first-stored
// order; a rule set for this RPC replaces the default match.
grpc::Status StoreEngine::find_many(const Op& op, const std::string& rpc, const pb::Message& request,
                                    pb::Message& reply) {
  const pb::Message* filter = nullptr;
  if (op.filter && request.GetReflection()->HasField(request, op.filter)) {
    filter = &request.GetReflection()->GetMessage(request, op.filter);
  }
  const FilterRule* rule = nullptr;
  if (auto r = rules_.find(rpc); r != rules_.end()) rule = &r->second;
  for (const pb::Message* record : ordered(*op.kind)) {
    if (filter) {
      bool pass = rule ? (*rule)(*filter, *record, *this) : default_filter_match(*filter, *record);
      if (!pass) continue;
    }
    reply.GetReflection()->AddMessage(&reply, op.reply_record)->CopyFrom(*record);
  }
  return grpc::Status::OK;
}

// The reply copy is taken before erase destroys the stored record; the emptied table stays in
// tables_.
grpc::Status StoreEngine::remove(const Op& op, const pb::Message& request, pb::Message& reply) {
  const std::string id = request.GetReflection()->GetString(request, op.request_id);
  auto t = tables_.find(op.kind);
  if (t == tables_.end()) return {grpc::StatusCode::NOT_FOUND, op.kind->name() + " not found"};
  auto e = t->second.by_id.find(id);
  if (e == t->second.by_id.end()) return {grpc::StatusCode::NOT_FOUND, op.kind->name() + " not found"};
  if (op.reply_record) reply.GetReflection()->MutableMessage(&reply, op.reply_record)->CopyFrom(*e->second.record);
  t->second.by_id.erase(e);
  return grpc::Status::OK;
}

}  // namespace zorvan::devstack
