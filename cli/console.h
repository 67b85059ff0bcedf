// What the tool says on standard output, and the statuses it ends with.
#pragma once

enum Message {
    MSG_BANNER,
    MSG_USAGE,
    MSG_NOT_FOUND,
    MSG_CANNOT_WRITE,
    MSG_CREATED,
    MSG_CREATED_PACKED,
    MSG_UNKNOWN_OPTION,
    MSG_NO_PAYLOAD,
    MSG_CANNOT_READ,
    MESSAGE_COUNT
};

enum class Encoding { gbk, utf8 };

inline constexpr int STATUS_SUCCESS = 0;
inline constexpr int STATUS_FAILURE = -1;

// Picks how every later message is written.  POSIX: UTF-8 where the user's
// locale names UTF-8 as its character set, GBK everywhere else; names as
// the bytes they are.  Windows: UTF-16 where standard output is a console;
// elsewhere GBK, with each name in the ANSI code page.
// (console_posix.cpp, console_windows.cpp)
void select_message_encoding();

// The text of KEY in ENCODING: a format whose only conversions are "%s".
const char* message_text(Message key, Encoding encoding);

// Prints KEY with the strings for its placeholders, in order.  The strings
// never become part of the format.
void print_message(Message key, const char* first = nullptr, const char* second = nullptr);
