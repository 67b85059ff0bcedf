// Messages on POSIX: in the encoding the user's locale names, GBK where it
// names none, the names as the bytes they are.
#include "cli/console.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>
#include <strings.h>

namespace {

Encoding chosen = Encoding::gbk;

// The locale that setlocale would have used: the first of LC_ALL, LC_CTYPE
// and LANG that is set and not empty.
const char* named_locale()
{
    static const char* const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* variable : variables) {
        const char* name = std::getenv(variable);
        if (name != nullptr && name[0] != '\0')
            return name;
    }
    return nullptr;
}

// Whether a locale name such as "en_US.UTF-8@euro" names UTF-8 as its codeset.
bool names_utf8(const char* name)
{
    const char* codeset = name != nullptr ? std::strchr(name, '.') : nullptr;
    if (codeset == nullptr)
        return false;
    codeset++;
    const std::size_t length = std::strcspn(codeset, "@");
    return (length == 5 && strncasecmp(codeset, "UTF-8", 5) == 0) ||
           (length == 4 && strncasecmp(codeset, "utf8", 4) == 0);
}
} // namespace

void select_message_encoding()
{
    // A locale that is named but not installed, common in containers,
    // still tells what the terminal expects.
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        if (names_utf8(named_locale()))
            chosen = Encoding::utf8;
    } else if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
        chosen = Encoding::utf8;
    }
}

// A standard output that cannot be written changes neither the run nor
// its status, so what printf returns is not looked at.
void print_message(Message key, const char* first, const char* second)
{
    (void)std::printf(message_text(key, chosen), first, second);
}
