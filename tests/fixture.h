// What several test files share: containers spelled out from the file
// format itself rather than from the tool's constants, so that a wrong
// constant cannot hide, the small fixtures built from them, and the texts
// the tool prints, and the lists of files that CTest hands a test.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline const std::string MARKER = "Content-ID: <Game>\r\n\r";
inline const std::string CLOSING = "--KBoundary--\r\n";

// LEAD, the header line (ending in LAST), PAYLOAD and the closing line.
inline std::string container(const std::string& lead, const std::string& payload, char last = '\n')
{
    return lead + MARKER + last + payload + CLOSING;
}

inline const std::string LEAD = "From: game\r\n\r\n";
inline const std::string PAYLOAD = "10 PRINT \"HI\"\r\n";
inline const std::string GAME = container(LEAD, PAYLOAD); // game.cob in most cases
inline const std::string NEW = "20 GOTO 10\r\n";          // a new payload to pack

// What the tool prints, in GBK.
inline const std::string BANNER = "TamlixTool. By VEMQOR. \n";
inline const std::string USAGE = "\xD3\xC3\xB7\xA8\xA3\xBA Tamlix <\xD4\xB4\xCE\xC4\xBC\xFE> "
                                 "<\xD0\xC2\xCE\xC4\xBC\xFE>\n";
inline std::string not_found(const std::string& name)
{
    return "\xD5\xD2\xB2\xBB\xB5\xBD\xCE\xC4\xBC\xFE " + name + "\n";
}
inline std::string cannot_write(const std::string& name)
{
    return "\xCE\xDE\xB7\xA8\xD0\xB4\xC8\xEB\xCE\xC4\xBC\xFE " + name + "\n";
}
inline std::string cannot_read(const std::string& name)
{
    return "\xCE\xDE\xB7\xA8\xB6\xC1\xC8\xA1\xCE\xC4\xBC\xFE " + name + "\n";
}
inline std::string no_payload(const std::string& name)
{
    return "\xD5\xD2\xB2\xBB\xB5\xBD\xD3\xCE\xCF\xB7\xCA\xFD\xBE\xDD " + name + "\n";
}
inline std::string created(const std::string& name)
{
    return "\xD2\xD1\xBD\xA8\xC1\xA2\xCE\xC4\xBC\xFE\xA3\xBA" + name + "\n";
}
inline std::string unknown(const std::string& argument)
{
    return "\xCE\xB4\xD6\xAA\xB5\xC4\xB2\xCE\xCA\xFD\xA3\xBA" + argument + "\n";
}

// The same texts in UTF-8, as a UTF-8 locale or a console shows them.
inline const std::string USAGE_UTF8 = "用法： Tamlix <源文件> <新文件>\n";
inline std::string created_utf8(const std::string& name)
{
    return "已建立文件：" + name + "\n";
}

// The paths that the environment variable NAME lists, separated by ';',
// as CTest hands a test the files it checks.
inline std::vector<std::string> listed_paths(const char* name)
{
    const char* list = std::getenv(name);
    std::vector<std::string> paths;
    std::istringstream in(list != nullptr ? list : "");
    for (std::string path; std::getline(in, path, ';');)
        if (!path.empty())
            paths.push_back(path);
    return paths;
}
