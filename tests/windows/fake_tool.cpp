// Stands in for the Windows tools a trace runs, chosen by the name it is copied under: tracert.exe,
// nslookup.exe, curl.exe and powershell.exe print what the real ones print for loopback. curl's
// answer holds non-ASCII text in UTF-8, as the public-IP services send it.
#include <windows.h>

#include <string>

namespace
{

void write_out(const std::string& bytes)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring own_name()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, length);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(towlower(c));
    return name;
}

std::string ascii(const wchar_t* text)
{
    std::string out;
    for (; *text != L'\0'; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring name = own_name();
    const std::string last = argc > 1 ? ascii(argv[argc - 1]) : "";
    if (name == L"tracert.exe")
    {
        write_out("\r\nTracing route to " + last + " over a maximum of 30 hops\r\n\r\n" +
                  "  1    <1 ms    <1 ms    <1 ms  " + last + "\r\n\r\nTrace complete.\r\n");
        return 0;
    }
    if (name == L"nslookup.exe")
    {
        write_out("Server:  localhost\r\nAddress:  127.0.0.1\r\n\r\nName:    " + last +
                  "\r\nAddress:  127.0.0.1\r\n\r\n");
        return 0;
    }
    if (name == L"powershell.exe")
    {
        write_out("{\"ip\":[\"127.0.0.1\"],\"gateway\":\"127.0.0.1\",\"dns\":[\"127.0.0.1\"]}\r\n");
        return 0;
    }
    if (name == L"curl.exe")
    {
        if (last.size() >= 4 && last.compare(last.size() - 4, 4, "json") == 0)
            write_out(
                "{\"ip\":\"127.0.0.1\",\"city\":\"Z\xC3\xBCrich\",\"region\":\"Z\xC3\xBCrich\",\"country\":\"CH\","
                "\"org\":\"AS64500 Pr\xC3\xBC"
                "fnetz\"}");
        else
            write_out("127.0.0.1\n");
        return 0;
    }
    write_out("fake tool: unknown name\r\n");
    return 9;
}
