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
inline constexpr const char* UNKNOWN_MODE =
    "Unknown mode %s: use NSSL, ssl, SSL, tls, TLS, gmssl or GMSSL\r\n";      // the mode as given
inline constexpr const char* CONNECT_TO = "\r\nConnect to %s:%d %s %s \r\n";  // host, port, database, user
inline constexpr const char* CONNECT_OK = "Connect ok.\r\n";
inline constexpr const char* CONNECT_FAILED = "Connect failed.\r\n";
inline constexpr const char* SSL_CONNECT_OK = "SSL Connect ok.\r\n";
inline constexpr const char* SSL_CONNECT_FAILED = "SSL Connect failed.\r\n";
// Why a login or a reconnection failed, one line of its own (after the banner of the restart,
// or after "Connect failed." / "SSL Connect failed.").
inline constexpr const char* REASON_CONNECT = "Cannot connect to %s:%d: %s\r\n";  // host, port, system text
inline constexpr const char* REASON_CONNECT_TIMED_OUT = "Cannot connect to %s:%d: no answer within %d s\r\n";
inline constexpr const char* REASON_NO_ADDRESS = "Cannot connect to %s:%d: no address for the host\r\n";
inline constexpr const char* REASON_LOGIN_REFUSED = "The server refused the login\r\n";
inline constexpr const char* REASON_LOGIN_TIMED_OUT = "The server did not answer the login within %d s\r\n";
inline constexpr const char* REASON_CONNECTION_LOST = "The server closed the connection during the login\r\n";
inline constexpr const char* REASON_MODE_NOT_OFFERED =
    "The server does not offer the %s mode\r\n";  // mode text
inline constexpr const char* REASON_SECURE_FILES =
    "The certificate files of the %s mode could not be loaded from %s\r\n";  // mode, folder
inline constexpr const char* REASON_REVOCATION_LIST = "The revocation list %s cannot be read\r\n";  // path
inline constexpr const char* REASON_SECURE_SESSION =
    "The secure session with the server could not be set up\r\n";
inline constexpr const char* REASON_CERTIFICATE = "The server's certificate is not trusted\r\n";
inline constexpr const char* REASON_CERTIFICATE_REVOKED = "The server's certificate is revoked\r\n";
inline constexpr const char* REASON_CERTIFICATE_ADDRESS =
    "The server's certificate is for another address\r\n";
inline constexpr const char* HISTORY_FILE_UNUSABLE =
    "History file %s cannot be used: %s\r\n";                            // path, reason
inline constexpr const char* LOGIN_NOT_SENT = "Login not sent: %s\r\n";  // the client library's reason
inline constexpr const char* PASSFILE_SHARED =
    "Password file %s ignored: group or others may read it (chmod 600)\r\n";          // the file
inline constexpr const char* PASSFILE_NOT_READ = "Password file %s ignored: %s\r\n";  // ours: file, reason
inline constexpr const char* REASON_HOST_NOT_DOTTED =
    "The host must be a dotted IPv4 address, such as 127.0.0.1\r\n";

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

// --- statement suffixes ---
inline constexpr const char* OPEN_FILE_FAILED = "Open file %s failed.\r\n";         // the file name
inline constexpr const char* SUFFIX_ERROR = "Error:%s\r\n";                         // the server's message
inline constexpr const char* DUMP_USE_TIME = "Use time:%d ms.      \r\n";           // six blanks: ">#"
inline constexpr const char* TEXT_DUMP_USE_TIME = "\r\nUse time:%d ms.      \r\n";  // ">%"
inline constexpr const char* DUMP_TOTAL = "\r\nTotal %d records.\r\n\r\n";
inline constexpr const char* TOO_MANY_PARAM_FILES =
    "Too many parameter files: at most %d; nothing was sent.\r\n";
inline constexpr const char* PARAM_MARKER_UNKNOWN =
    "Unknown parameter marker %.*s (use <%%, <# or <$); nothing was sent.\r\n";
inline constexpr const char* PARAM_FILE_MISSING_NAME =
    "Parameter marker %.*s without a file name; nothing was sent.\r\n";
inline constexpr const char* PARAM_FILE_NAME_TOO_LONG =
    "Parameter file name longer than %d characters; nothing was sent.\r\n";
inline constexpr const char* PARAM_FILE_TOO_LARGE = "Parameter file %s is too large to send.\r\n";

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

// --- script files (EXECFILE, EXECFILE2) ---
inline constexpr const char* FILE_PATH_TOO_LONG = "the file_path is too long! \r\n";
inline constexpr const char* FIND_FIRST_FILE_FAILED = "Failed to find first file!\n";
inline constexpr const char* CURRENT_FILE = "Current file is %s\n";  // the file's path
inline constexpr const char* NOT_A_FILE = "the file_path is not a file \r\n";
inline constexpr const char* EXECFILE_SIZE = "%ld %d\n";          // bytes, whole 2 MiB pieces + 1
inline constexpr const char* EXECFILE2_SIZE = "file_size %ld\n";  // bytes
inline constexpr const char* SCRIPT_USE_TIME = "\r\nUse time:%d ms.      \r\n";  // milliseconds
inline constexpr const char* SCRIPT_INTERRUPTED =
    "Interrupted after %s; the rest is not run.\r\n";  // what ran last
inline constexpr const char* NO_EXECBEGIN =
    "Not find EXECBEGIN,the sql in sh-file should begin with EXECBEGIN and end with EXECEND \n";
inline constexpr const char* NO_EXECEND =
    "Not find EXECEND,the sql in sh-file should begin with EXECBEGIN and end with EXECEND \n";
inline constexpr const char* SCRIPT_TOO_LONG = "sql length >2M  ,the sql in sh-file should less than 2M \n";
inline constexpr const char* PIECE_PROGRESS = "正在操作第%d块数据\n";  // the piece, from 1
// Ours: what a script statement's server said comes after the line naming its file and its
// section (EXECFILE) or piece (EXECFILE2), counted from 1; after the file's timing line, when
// anything failed, the count of the failed ones among those that ran, and the ones that did not
// run after a stop. The word is "section"/"sections" or "piece"/"pieces".
inline constexpr const char* SCRIPT_ERROR_IN = "Error in %s, %s %d:\r\n";         // file, word, number
inline constexpr const char* SCRIPT_FAILED_COUNT = "%s: %d of %d %s failed\r\n";  // file, failed, ran, words
inline constexpr const char* SCRIPT_UNITS_NOT_RUN = "%s: %s %d-%d were not run\r\n";  // file, words, range
inline constexpr const char* SCRIPT_UNIT_NOT_RUN = "%s: %s %d was not run\r\n";       // file, word, number
// Ours: a NUL byte would end the text sent there and drop the rest unseen; the file is refused
// before anything of it is sent.
inline constexpr const char* SCRIPT_HOLDS_NUL = "%s holds a NUL byte at offset %lld: not run\r\n";
// Ours: a whole piece in which no statement ends cannot be cut, and half a statement is never sent.
inline constexpr const char* PIECE_WITHOUT_END =
    "No \";\" outside quotes in the 2 MiB from byte %lld of %s: the rest of this file is not run.\r\n";

// --- EDIT and c/old/new ---
inline constexpr const char* EDIT_WRITTEN = "Has been written in edit.txt\t\n";
inline constexpr const char* EDIT_LINE_NUMBER = "%-4d ";  // the line's number, from 1
inline constexpr const char* CHANGE_USAGE = "\n“C/”Command correct usage：c/string1/string2\n";
inline constexpr const char* CHANGE_NOT_FOUND =
    "A string that needs replacing is not found in the source string.";
// Ours: what EDIT and c/old/new say when they leave the buffer as it was.
inline constexpr const char* EDIT_CANNOT_WRITE = "Cannot write edit.txt (%s): the buffer is unchanged.\r\n";
inline constexpr const char* EDIT_CANNOT_READ =
    "Cannot read edit.txt back (%s): the buffer is unchanged.\r\n";
inline constexpr const char* EDITOR_NOT_STARTED = "Cannot start the editor %s: the buffer is unchanged.\r\n";
inline constexpr const char* EDITOR_FAILED =
    "The editor %s did not end normally: the buffer is unchanged.\r\n";
inline constexpr const char* BUFFER_WOULD_OVERFLOW =
    "The text would not fit the 600000-byte statement buffer: the buffer is unchanged.\r\n";

// --- SPOOL, USE, $user ---
inline constexpr const char* SPOOL_HEADER = "\r\nSQL> %s %s\r\n";  // the command word and its word, as typed
// Ours: a file the console writes (the spool file, a dump) could not be written; its name, and
// the system's reason ("No space left on device"). A spool that failed is switched off.
inline constexpr const char* WRITE_FAILED = "Write to %s failed: %s\r\n";
inline constexpr const char* SPOOL_STOPPED = "Spool stopped\r\n";
inline constexpr const char* SPOOL_PATH_WRONG = "ERROR：指定文件的路径不正确！";
inline constexpr const char* USE_DB_NAME = " db_name %s \n";
inline constexpr const char* SESSION_USER_OK =
    "Set session authorization ok. current session user is %s\r\n\r\n";
inline constexpr const char* SESSION_USER_ERROR = "ERROR:(%d) %s.\r\n\r\n";  // error code, message
// Ours: the statement would not fit its 200-byte text; nothing is sent.
inline constexpr const char* SESSION_USER_TOO_LONG = "The user name is too long: nothing was sent.\r\n";

// --- IMP ---
inline constexpr const char* IMP_NAME_TOO_LONG = "The tablename is too long\r\n";
inline constexpr const char* IMP_TABLE_SCHEMA = "tab:%s   sc%s";  // table, schema
inline constexpr const char* IMP_PATH_TOO_LONG = "The filepath is too long\r\n";
inline constexpr const char* IMP_OPEN_FAILED = "Open file %s failed!\r\n";
inline constexpr const char* IMP_NO_TABLE = "There something wrong!Unable to identify the table!\r\n";
// Ours: the count query came back without a count (the server's message, or "no row").
inline constexpr const char* IMP_NO_COUNT = "The table could not be checked: %s\r\n";

// --- entry points whose subsystems are not in this build yet (ours) ---

// Ours: a statement whose answer a lost connection took, named after the reconnection lines (by
// its first 60 characters).
inline constexpr const char* NOT_RUN_AGAIN =
    "The connection was lost during %s: its outcome is unknown and it was not run again.\r\n";
inline constexpr const char* COMMIT_OUTCOME_UNKNOWN =
    "The connection was lost during %s: the transaction may or may not have been committed; it "
    "was not run again.\r\n";
inline constexpr const char* ROLLBACK_NOT_RUN_AGAIN =
    "The connection was lost during %s: the transaction is rolled back either way; it was not run "
    "again.\r\n";
inline constexpr const char* NOT_RUN_TRANSACTION_GONE =
    "%s was not run: the transaction it belonged to is gone.\r\n";
// Ours: the open transaction could not be set up again on a new connection (its statement count),
// each of its statements then named on a line of its own (the first 60 characters).
inline constexpr const char* TRANSACTION_LOST =
    "The open transaction was lost: none of its %d statement(s) are on the server.\r\n";
inline constexpr const char* TRANSACTION_FATE_UNKNOWN =
    "The open transaction held a block or procedure call that may have committed inside: its fate "
    "is unknown, and none of its %d statement(s) were sent again.\r\n";
inline constexpr const char* TRANSACTION_STATEMENT = "  %s\r\n";
// Ours: said once, when the open transaction took what cannot be sent again (a load, more
// parameter bytes than the console keeps).
inline constexpr const char* REPLAY_GIVEN_UP =
    "The open transaction can no longer be replayed if the connection is lost\r\n";
// Ours: the result of a statement the idle reconnection kept from the server.
inline constexpr const char* NOT_RUN_AFTER_IDLE =
    "The statement was not run: the open transaction it belonged to was lost";
// Ours: the rest of a statement refused as over-long (lines and bytes of the whole statement).
inline constexpr const char* STATEMENT_SKIPPED =
    "The whole statement was skipped (%lld lines, %lld bytes): nothing of it was sent.\r\n";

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
