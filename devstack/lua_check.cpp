/*
 * Checks whether a Lua script compiles by loading it into a fresh Lua state and never running it.
 * A custom allocator charges every block to a per-check Budget and refuses growth past 64 MiB. The
 * unique_ptr closes the state on every return path. A memory failure becomes an out_of_memory
 * problem, and any other load error is split from Lua's "script:N: message" text into a line and a
 * message.
 */
#include "devstack/lua_check.hpp"

#include <cstdlib>
#include <memory>

#include <lua.hpp>

namespace zorvan::devstack {

namespace {

// How much memory one check may use.
constexpr std::size_t kMemoryLimit = 64u << 20;

struct Budget {
  std::size_t used = 0;
};

void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto* budget = static_cast<Budget*>(ud);
  // When ptr is null, Lua passes a type tag in old_size rather than a size, so the block only
  // counts as old bytes when ptr is set.
  const std::size_t old_bytes = ptr ? old_size : 0;
  if (new_size == 0) {
    std::free(ptr);
    budget->used -= old_bytes;
    return nullptr;
  }
  // Only growth is checked against the cap. For example, with 60 MiB used, growing a 1 MiB block
  // to 6 MiB gives 60-1+6 = 65 MiB, which is over 64, so Lua is told the allocation failed.
  if (new_size > old_bytes && budget->used - old_bytes + new_size > kMemoryLimit) return nullptr;
  void* grown = std::realloc(ptr, new_size);
  // The budget changes only after realloc succeeds, so a failed call leaves the count as it was.
  if (grown) budget->used = budget->used - old_bytes + new_size;
  return grown;
}

struct CloseState {
  void operator()(lua_State* state) const { lua_close(state); }
};

// The chunk name Lua puts before the line in its messages ("script:3: ...").
constexpr char kChunk[] = "=script";
constexpr std::string_view kPrefix = "script:";

// "script:3: unexpected symbol near 'x'" as line 3 and the rest.
LuaProblem parse(std::string_view text) {
  LuaProblem problem;
  if (text.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view rest = text.substr(kPrefix.size());
    std::size_t digits = 0;
    int line = 0;
    // Stops before the line number can overflow int. Longer digit runs then fail the ": " test
    // below, and the whole text becomes the message.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && line < 100000000) {
      line = line * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits > 0 && rest.substr(digits, 2) == ": ") {
      problem.line = line;
      problem.message = std::string(rest.substr(digits + 2));
      return problem;
    }
  }
  problem.message = std::string(text);
  return problem;
}

}  // namespace

std::optional<LuaProblem> check_lua(std::string_view script) {
  Budget budget;
  std::unique_ptr<lua_State, CloseState> state(lua_newstate(&allocate, &budget));
  if (!state) return LuaProblem{0, "not enough memory", true};
  // Mode "t" accepts text chunks only, so precompiled bytecode is refused.
  const int loaded = luaL_loadbufferx(state.get(), script.data(), script.size(), kChunk, "t");
  if (loaded == LUA_OK) return std::nullopt;
  if (loaded == LUA_ERRMEM) return LuaProblem{0, "not enough memory", true};
  std::size_t length = 0;
  const char* text = lua_tolstring(state.get(), -1, &length);
  if (!text) return LuaProblem{0, "the script does not compile", false};
  return parse(std::string_view(text, length));
}

}  // namespace zorvan::devstack
