#include "proto/schema_set.hpp"

// The schema set is produced by protoc at build time and linked in as is.
asm(R"(
    .section .rodata
    .balign 8
    .global zorvan_schema_set_begin
zorvan_schema_set_begin:
    .incbin ")" ZORVAN_SCHEMA_SET_PATH R"("
    .global zorvan_schema_set_end
zorvan_schema_set_end:
    .previous
)");

extern "C" const char zorvan_schema_set_begin[];
extern "C" const char zorvan_schema_set_end[];

namespace zorvan::proto {

std::string_view schema_set() {
  return {zorvan_schema_set_begin, static_cast<std::size_t>(zorvan_schema_set_end - zorvan_schema_set_begin)};
}

}  // namespace zorvan::proto
