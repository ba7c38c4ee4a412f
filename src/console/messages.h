// The console's own texts: banner, prompts, status lines and refusals.
//
// NOTE: every text here is exact, byte for byte, as users, scripts and the tests that compare a
// session's output see it: the spelling ("Warnning", "fallow", "currrent"), the blanks before a
// line end, "\r\n" against "\n", the missing line ends and the Chinese texts are all deliberate.
// Do not correct them; a changed byte is a changed program.
#pragma once

namespace vorn::console::msg {

// --- start-up and login ---
inline constexpr const char* BANNER = "\nVORNDB Windows Console Release V1.2.1 Win64\n\n";
inline constexpr const char* COPYRIGHT = "Copyright (c) VORNDB Software. All rights reserved.";
inline constexpr const char* PROMPT_URL = "Please input server URL:";
inline constexpr const char* PROMPT_PORT = "Please input server port:";
inline constexpr const char* PROMPT_DATABASE = "Please input database name:";
inline constexpr const char* PROMPT_USER = "Please input user name:";
inline constexpr const char* PROMPT_PASSWORD = "Please input password:";
inline constexpr const char* URL_SET_ERROR = "URL set error \r\n";
inline constexpr const char* CONNECT_TO = "\r\nConnect to %s:%d %s %s \r\n";  // host, port, database, user
inline constexpr const char* CONNECT_OK = "Connect ok.\r\n";
inline constexpr const char* CONNECT_FAILED = "Connect failed.\r\n";
inline constexpr const char* SSL_CONNECT_OK = "SSL Connect ok.\r\n";
inline constexpr const char* SSL_CONNECT_FAILED = "SSL Connect failed.\r\n";
inline constexpr const char* LOGIN_NOT_SENT = "Login not sent: %s\r\n";  // the client library's reason

// --- what the server sends besides results (handed over by the client library) ---
inline constexpr const char* SERVER_NOTICE = "%s\r\n";
inline constexpr const char* FUNCTION_RETURN_NONE = "function return NONE\n";

// --- prompts and statement entry ---
inline constexpr const char* FRESH_PROMPT = "\r\nSQL> ";
inline constexpr const char* FRESH_PROMPT_TIMED = "\r\n%02d:%02d:%02d  SQL>";  // hours, minutes, seconds
inline constexpr const char* CONTINUATION_PROMPT = "%-3d  ";                   // the line's number
inline constexpr const char* NOTHING_IN_BUFFER = "nothing in the buffer\r\n";
inline constexpr const char* LINE_TOO_LONG = "over max linesize";
inline constexpr const char* STATEMENT_TOO_LONG = "over max sqlsize\r\n";
inline constexpr const char* KEYWORD_TOO_LONG = "ERROR：不支持的功能\r\n";
inline constexpr const char* UNSUPPORTED_STATEMENT = "不支持此功能\n";
inline constexpr const char* PREPARE_WITH_PARAMETERS = "控制台暂时不支持带参数的prepare语句\n";

// The CREATE analysis' refusals; which of the variants a line gets depends on where it started.
inline constexpr const char* CREATE_TYPE_UNKNOWN = "create object type %s is unknown";  // first word
inline constexpr const char* CREATE_TYPE_UNKNOWN_LINE = "create object type %s is unknown\r\n";
inline constexpr const char* UNKNOWN_COMMAND_LINE = "unknown command\r\n";
inline constexpr const char* UNKNOWN_COMMAND = "unknown command";
inline constexpr const char* REPLACE_TYPE_UNKNOWN = "replace type unknown\r\n";

// --- results ---
inline constexpr const char* USE_TIME = "Use time:%d ms.     \r\n";  // milliseconds
inline constexpr const char* WARNING = "Warnning: %s\r\n\r\n";
inline constexpr const char* ERROR = "Error: %s\r\n\r\n";
inline constexpr const char* FATAL = "Fatal: %s\r\n\r\n";

// --- a lost connection ---
inline constexpr const char* NET_DISCONNECT = "Net disconnect,reconnect.\r\n\r\n";
inline constexpr const char* RECONNECT_FAILED = "Reconnect failed\r\n";
inline constexpr const char* RECONNECTED = "reconnected...\r\n";

// --- commands ---
inline constexpr const char* HELP =
    "Type command as fallow:\r\n    login       login database server.\r\n    use     Set "
    "currrent database.\r\n    $       Change current session user.\r\n    ESC(Q)      Cancel "
    "result display.\r\n    CLBUFF      Clear sql buffer.\r\n    CLS     Clear screen.\r\n    edit "
    "       Invokes a host operating system text editor on the\r\n            contents of the "
    "specified file or on the contents of\r\n            the SQL buffer.\r\n    desc        Lists "
    "the column definitions for a table, view    reconn[ect] reset connection.\r\n    parameter   "
    "Set follows:pagesize,heading,show_type,str_size,                                "
    "num_size,show_time,NULL\r\n";

// --- SET, SHOW, RESET ---
inline constexpr const char* INVALID_NUMBER = "Invalid number:%s\r\n";  // the rest of the line
inline constexpr const char* PAGESIZE_NOT_POSITIVE = "Fail! pagesize Need to be greater than 0\r\n";
inline constexpr const char* STR_SIZE_NOT_POSITIVE = "Fail! str_size Need to be greater than 0\r\n";
inline constexpr const char* PRECISION_TOO_LARGE = "The specified precision too large";
inline constexpr const char* NULL_NEEDS_FORMAT = "NULL must specify a format \r\n";
inline constexpr const char* NULL_SHOWN_AS = "NULL will be display as %s\r\n";
inline constexpr const char* DATE_NAME_WRONG = "\r\nERROR:参数错误，请指定正确日期名称";
inline constexpr const char* DATE_FORMAT_WRONG = "\r\nERROR:Wrong date format!";
inline constexpr const char* AUTO_COMMIT_ON_OFF = "AUTO_COMMIT must be ON or OFF\r\n";
inline constexpr const char* RESET_TYPE_UNKNOWN = "reset type %.*s is unknown\r\n";  // the keyword
// The on/off settings' echo and refusal lines stay in their table in settings_cmd.cpp, one row per
// setting; they are exact in the same way.

}  // namespace vorn::console::msg
