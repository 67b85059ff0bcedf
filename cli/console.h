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

// Picks the encoding of every later message from the user's locale: UTF-8
// where the locale's character set is UTF-8, GBK everywhere else.
void select_message_encoding();

// The text of KEY in ENCODING: a format whose only conversions are "%s".
const char* message_text(Message key, Encoding encoding);

// Prints KEY with the strings for its placeholders, in order.  The strings
// are printed as they are; they never become part of the format.
void print_message(Message key, const char* first = nullptr, const char* second = nullptr);
