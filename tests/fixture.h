// Containers for the tests, spelled out from the file format itself rather
// than from the tool's constants, so that a wrong constant cannot hide.
#pragma once

#include <string>

inline const std::string MARKER = "Content-ID: <Game>\r\n\r";
inline const std::string CLOSING = "--KBoundary--\r\n";

// LEAD, the header line (ending in LAST), PAYLOAD and the closing line.
inline std::string container(const std::string& lead, const std::string& payload, char last = '\n')
{
    return lead + MARKER + last + payload + CLOSING;
}
