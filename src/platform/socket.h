// The socket handle of the platform's socket calls (net.h): an int on both systems (a Windows
// SOCKET fits one, see net_win.cpp), with the value that stands for none.
#pragma once

namespace vorn::platform {

using Socket = int;
constexpr Socket INVALID_SOCKET = -1;

}  // namespace vorn::platform
