// Tamlix SOURCE DEST       writes the payload of container SOURCE to DEST.
// Tamlix TEMPLATE PAYLOAD -c
//                          writes TEMPLATE.cob: TEMPLATE up to its header
//                          line, then PAYLOAD, then the closing line.
#include <cstring>

#include "cli/console.h"
#include "container/container.h"
#include "system/platform.h"
#ifdef _WIN32
#include "system/platform_windows.h"
#endif

static int run(int argc, char* argv[])
{
    prepare_process();
    select_message_encoding();
    print_message(MSG_BANNER);

    if (argc < 3) {
        print_message(MSG_USAGE);
        return STATUS_FAILURE;
    }
    if (argv[3] == nullptr) {
        extract_payload(argv[1], argv[2]);
        print_message(MSG_CREATED, argv[2]);
        return STATUS_SUCCESS;
    }
    // Only the third argument can be the option, and only exactly as written.
    if (std::strcmp(argv[3], "-c") == 0) {
        pack_container(argv[1], argv[2]);
        print_message(MSG_CREATED_PACKED, argv[1], OUTPUT_SUFFIX);
        return STATUS_SUCCESS;
    }
    print_message(MSG_UNKNOWN_OPTION, argv[3]);
    return STATUS_FAILURE;
}

#ifdef _WIN32
// Windows hands over the command line in UTF-16, where every name is whole;
// the narrow arguments would have passed through the ANSI code page.
extern "C" int wmain(int argc, wchar_t* argv[])
{
    char** arguments = wtf8_arguments(argc, argv);
    return arguments != nullptr ? run(argc, arguments) : STATUS_FAILURE;
}
#else
int main(int argc, char* argv[])
{
    return run(argc, argv);
}
#endif
