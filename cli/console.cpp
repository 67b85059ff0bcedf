// The message table.  The GBK bytes are what the tool has always printed;
// the UTF-8 column is the same text for terminals that expect UTF-8.
#include "cli/console.h"

namespace {

struct Text {
    const char* gbk;
    const char* utf8;
};

// Indexed by Message.
constexpr Text TEXTS[] = {
    {"TamlixTool. By VEMQOR. \n", "TamlixTool. By VEMQOR. \n"},
    {"\xD3\xC3\xB7\xA8\xA3\xBA Tamlix <\xD4\xB4\xCE\xC4\xBC\xFE> <\xD0\xC2\xCE\xC4\xBC\xFE>\n",
     "用法： Tamlix <源文件> <新文件>\n"},
    {"\xD5\xD2\xB2\xBB\xB5\xBD\xCE\xC4\xBC\xFE %s\n", "找不到文件 %s\n"},
    {"\xCE\xDE\xB7\xA8\xD0\xB4\xC8\xEB\xCE\xC4\xBC\xFE %s\n", "无法写入文件 %s\n"},
    {"\xD2\xD1\xBD\xA8\xC1\xA2\xCE\xC4\xBC\xFE\xA3\xBA%s\n", "已建立文件：%s\n"},
    {"\xD2\xD1\xBD\xA8\xC1\xA2\xCE\xC4\xBC\xFE\xA3\xBA%s%s\n", "已建立文件：%s%s\n"},
    {"\xCE\xB4\xD6\xAA\xB5\xC4\xB2\xCE\xCA\xFD\xA3\xBA%s\n", "未知的参数：%s\n"},
    {"\xD5\xD2\xB2\xBB\xB5\xBD\xD3\xCE\xCF\xB7\xCA\xFD\xBE\xDD %s\n", "找不到游戏数据 %s\n"},
    {"\xCE\xDE\xB7\xA8\xB6\xC1\xC8\xA1\xCE\xC4\xBC\xFE %s\n", "无法读取文件 %s\n"},
};
static_assert(sizeof TEXTS / sizeof TEXTS[0] == MESSAGE_COUNT);

} // namespace

const char* message_text(Message key, Encoding encoding)
{
    return encoding == Encoding::utf8 ? TEXTS[key].utf8 : TEXTS[key].gbk;
}
