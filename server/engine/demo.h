// Databases made before vornd serves: the demo database and the ones tests and scripts ask for.
#pragma once

#include <string>

namespace vorn::server {

// Creates data_dir/NAME.db in WAL mode and runs sql in one transaction. replace removes an
// existing file first. false with why on any error.
bool create_database(const std::string& data_dir, const std::string& name, const std::string& sql,
                     bool replace, std::string& why);
// The same with the SQL read from file.
bool create_database_from_file(const std::string& data_dir, const std::string& name, const std::string& file,
                               std::string& why);
// data_dir/demo.db: tables with every type family and big_rows rows (the demo has 1,000,000) in
// table big.
bool create_demo(const std::string& data_dir, long big_rows, std::string& why);

}  // namespace vorn::server
