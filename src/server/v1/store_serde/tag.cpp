#include "server/v1/store_serde/tag.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::tag {

user::v1::Tag to_user(const store::v1::Tag& tag) {
  user::v1::Tag out;
  common::copy_audit(tag, out);
  out.set_name(tag.name());
  ZV_COPY_OPTIONAL(tag, out, description);
  ZV_COPY_OPTIONAL(tag, out, html_color);
  return out;
}

}  // namespace zorvan::user_server::v1::store_serde::tag
