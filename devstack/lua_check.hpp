#pragma once

// The lambda stand-in's script check: a Lua script is loaded and compiled by
// Lua 5.4, never run.

#include <optional>
#include <string>
#include <string_view>

namespace zorvan::devstack {

// The content type of Lua scripts.
inline constexpr std::string_view kLuaContentType = "text/x-lua";

// Why a Lua script does not compile: the line Lua names (0 when it names
// none) and Lua's message without its position.
struct LuaProblem {
  int line = 0;
  std::string message;
  bool out_of_memory = false;  // the script needs more than the check allows
};

// Compiles `script` as a Lua 5.4 text chunk (precompiled chunks are refused)
// and runs none of it. Nothing when it compiles.
std::optional<LuaProblem> check_lua(std::string_view script);

}  // namespace zorvan::devstack
