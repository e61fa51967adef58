/*
 * Maps invitations between the user API and store with one convert template, and maps the list
 * filter field by field; there is no merge, so every path builds a fresh record.
 */
#include "server/v1/store_serde/invite.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::invite {

namespace {

template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  // The cast moves the enum's numeric value across the two packages' enum types; decltype picks
  // the target's type, so this line serves both directions.
  to.set_type(static_cast<decltype(to.type())>(from.type()));
  ZV_COPY_OPTIONAL(from, to, description);
  ZV_COPY_OPTIONAL(from, to, recipient_email);
  ZV_COPY_OPTIONAL(from, to, team_id);
  return to;
}

}  // namespace

store::v1::Invite to_store(const user::v1::Invite& invite) { return convert<store::v1::Invite>(invite); }

user::v1::Invite to_user(const store::v1::Invite& invite) { return convert<user::v1::Invite>(invite); }

store::v1::InviteFilter filter_to_store(const user::v1::InviteFilter& filter) {
  store::v1::InviteFilter out;
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  ZV_COPY_OPTIONAL(filter, out, recipient_email);
  ZV_COPY_OPTIONAL(filter, out, team_id);
  ZV_COPY_OPTIONAL_ENUM(filter, out, type);
  return out;
}

}  // namespace zorvan::user_server::v1::store_serde::invite
