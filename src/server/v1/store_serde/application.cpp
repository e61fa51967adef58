/*
 * Converts application records between the user and store forms. The shared copy is the audit
 * fields plus the name and run-at device; an update changes only the name.
 */
#include "server/v1/store_serde/application.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::application {

namespace {

template <class From, class To>
void copy_editable(const From& from, To& to) {
  to.set_name(from.name());
  ZV_COPY_OPTIONAL(from, to, run_at_device_id);
}

// To is named by the caller; From is deduced from the argument.
template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::Application to_store(const user::v1::Application& application) {
  return convert<store::v1::Application>(application);
}

user::v1::Application to_user(const store::v1::Application& application) {
  return convert<user::v1::Application>(application);
}

// The store filter is always default-constructed, whatever the user filter holds.
store::v1::ApplicationFilter filter_to_store(const user::v1::ApplicationFilter&) { return {}; }

// Update is a rename: the stored run-at device is kept.
void assign_from_user_pb(store::v1::Application& stored, const user::v1::Application& application) {
  stored.set_name(application.name());
}

}  // namespace zorvan::user_server::v1::store_serde::application
