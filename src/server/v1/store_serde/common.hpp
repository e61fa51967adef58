#pragma once

// Helpers every family's conversions share. A user record and its store twin
// have the same fields under the same names, so each helper takes either form
// on either side; a family writes its own fields out one by one and leaves the
// id, the audit fields, the owner and the comparisons to these.

#include <algorithm>
#include <type_traits>

namespace zorvan::user_server::v1::store_serde::common {

// An optional field of `from` onto `to`, present or absent as in `from`.
#define ZV_COPY_OPTIONAL(from, to, field) \
  do {                                    \
    if ((from).has_##field())             \
      (to).set_##field((from).field());   \
    else                                  \
      (to).clear_##field();               \
  } while (false)

// An optional enum whose type differs between the two forms (an enum in the
// user form, its number or another package's enum in the store form): the
// number is carried as it is, declared or not.
#define ZV_COPY_OPTIONAL_ENUM(from, to, field)                                                     \
  do {                                                                                             \
    if ((from).has_##field())                                                                      \
      (to).set_##field(static_cast<std::remove_cvref_t<decltype((to).field())>>((from).field()));  \
    else                                                                                           \
      (to).clear_##field();                                                                        \
  } while (false)

// An optional message field (a time stamp, a sub-record) the same way.
#define ZV_COPY_OPTIONAL_MESSAGE(from, to, field)     \
  do {                                                \
    if ((from).has_##field())                         \
      *(to).mutable_##field() = (from).field();       \
    else                                              \
      (to).clear_##field();                           \
  } while (false)

// Whether an optional field agrees: absent in both, or present in both with
// equal values. Presence counts: absent and empty differ.
#define ZV_SAME_OPTIONAL(a, b, field) \
  ((a).has_##field() == (b).has_##field() && (!(a).has_##field() || (a).field() == (b).field()))

// A repeated field replaced whole, order and duplicates kept.
template <class From, class To>
void copy_list(const From& from, To& to) {
  to.Assign(from.begin(), from.end());
}

// Whether two repeated fields hold the same values in the same order.
template <class A, class B>
bool same_list(const A& a, const B& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The id and the audit fields (creation, update and deletion times and
// accounts, those the record has), with their presence.
template <class From, class To>
void copy_audit(const From& from, To& to) {
  to.set_id(from.id());
  ZV_COPY_OPTIONAL_MESSAGE(from, to, created_at);
  to.set_created_by_account_id(from.created_by_account_id());
  ZV_COPY_OPTIONAL_MESSAGE(from, to, deleted_at);
  if constexpr (requires { from.has_deleted_by_account_id(); }) ZV_COPY_OPTIONAL(from, to, deleted_by_account_id);
  if constexpr (requires { from.has_updated_at(); }) {
    ZV_COPY_OPTIONAL_MESSAGE(from, to, updated_at);
    ZV_COPY_OPTIONAL(from, to, updated_by_account_id);
  }
}

// The `owner` oneof: the same member with the same text; unset stays unset.
template <class From, class To>
void copy_owner(const From& from, To& to) {
  if constexpr (requires { from.has_owner_team_id(); }) {
    if (from.has_owner_team_id()) {
      to.set_owner_team_id(from.owner_team_id());
      return;
    }
  }
  if (from.has_owner_account_id())
    to.set_owner_account_id(from.owner_account_id());
  else
    to.clear_owner();
}

// Whether two records have the same owner: both unset, or the same member
// holding the same text.
template <class A, class B>
bool same_owner(const A& a, const B& b) {
  if (!ZV_SAME_OPTIONAL(a, b, owner_account_id)) return false;
  if constexpr (requires { a.has_owner_team_id(); }) return ZV_SAME_OPTIONAL(a, b, owner_team_id);
  return true;
}

}  // namespace zorvan::user_server::v1::store_serde::common
