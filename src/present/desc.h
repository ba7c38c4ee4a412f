// DESC: the console command `desc [schemaname.]tablename[;]`. The console checks the argument's
// syntax here, asks the server for an empty row set of the table and prints the column
// descriptions of that result in a fixed layout instead of a row table.
//
// The statement itself is executed by the console (this part has no connection); the result
// comes back here through display_result with the DESC layout flag set.
#pragma once

#include <string>
#include <string_view>

namespace vorn::result {
struct ResultSet;
}

namespace vorn::present {

enum class DescStatus {
  EMPTY,    // no argument: the line goes down the ordinary statement path
  REFUSED,  // a syntax message was printed; nothing is to be sent
  QUERY,    // `query` is filled in: execute it and hand the result to the result handling
};

struct DescQuery {
  std::string sql;       // "select * from %s limit 0" with the argument exactly as typed
  bool tracked = false;  // true: through execute_tracked with AUTO_COMMIT (the "a"."b" shape);
                         // false: through the plain execute_sql
  int desc_pos = 0;      // characters of the last name component read (quotes not counted)
};

// Checks the argument of DESC. `after_keyword` is the rest of the line right after the word
// DESC, as typed (leading blanks included, no line feed). Every trailing ";" is removed first;
// the argument is then one or two name components joined by ".", each unquoted (a letter, then
// letters, digits and "_") or double-quoted ("" inside stands for one quote), at most 255
// characters each, ending exactly at the end of the argument. Prints the matching message on
// refusal ("Unexpected symbol:%s\r\n", "Double quotation marks do not match\r\n",
// "Character too many\r\n" or the usage line of the shape read). `query` is filled in only for
// QUERY; its desc_pos is meaningful for QUERY and REFUSED alike (the console keeps it either way).
DescStatus desc_parse(std::string_view after_keyword, DescQuery& query);

// Prints the description layout of a row-set result: the header line, the 78-dash rule, then
// one line per column (label with the `desc_pos` + 1 characters of its table qualifier skipped,
// NOT NULL or blanks, type with precision). Does not release the result.
void desc_print_layout(result::ResultSet* result, int desc_pos);

}  // namespace vorn::present
