// vornd's command line: a table of options, one row each (its name, its argument, the field it
// sets, a number's bounds, its --help text; the default is the field's value in a fresh Config,
// written once in core/config.h), applied in one loop; --help is made from the same rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn::server {

struct Config;
struct FaultPlan;

// What the command line asks for: the sessions' configuration and fault plan (the server's own,
// written in place), and what vornd does before it serves.
struct StartUp {
  StartUp(Config& config, FaultPlan& plan) : cfg(config), faults(plan) {}
  Config& cfg;
  FaultPlan& faults;
  std::string user, password;  // --user with --password or --password-file
  bool have_password = false;
  bool demo = false;                                          // --create-demo
  int64_t demo_rows = 1000000;                                // rows of the demo's table big
  int lifeline = -1;                                          // --lifeline-fd
  std::vector<std::pair<std::string, std::string>> init_dbs;  // name, SQL file ("" = empty)
  enum class Then { SERVE, HELP, VERSION, HASH_PASSWORD } then = Then::SERVE;
  std::string hash_name;              // --hash-password NAME
  std::vector<std::string> warnings;  // what the start-up says before it serves (a users file's)
};

// Applies the options in order. Stops early at an option that ends the command line's work
// (--help, --version, --hash-password); anything wrong stops vornd with a message (die).
void parse_command_line(StartUp& st, std::span<char*> args);

// The text --help prints.
std::string help_text();

// Stops vornd before it serves: "vornd: msg" on standard error, exit status 2.
[[noreturn]] void die(const std::string& msg);

}  // namespace vorn::server
