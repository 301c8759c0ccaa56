/*
 * Runs commands in two ways: start_detached launches one and lets go of it, while Process captures
 * its output through a pipe and holds it and its children in a job. The Process constructor sets
 * up pipe, events and job before the child runs. A caller then drains read_some until it returns
 * an empty string and calls wait for the exit code, in that order, because a child blocks once the
 * pipe is full. interrupt_read and kill can be called from another thread meanwhile.
 */
#include "platform/process.h"

#include "platform/diagnostic_tools.h"
#include "platform/windows/system_error.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

namespace hopwatch::platform
{

long current_process_id()
{
    return static_cast<long>(GetCurrentProcessId());
}

namespace
{

// Owns one handle and stores INVALID_HANDLE_VALUE as null. CreateFileW and CreateNamedPipeW fail
// with the former, CreateEventW and CreateJobObjectW with the latter, so one null test covers them
// all.
class Handle
{
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    void reset(HANDLE handle = nullptr)
    {
        if (handle_ != nullptr)
            ::CloseHandle(handle_);
        handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// Must be called straight after the failed call, before anything else can change the thread's last
// error.
std::system_error last_error(const char* what)
{
    return std::system_error(static_cast<int>(::GetLastError()), win32_category(), what);
}

std::wstring wide(const std::string& text)
{
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered before
    // the call.
    if (text.empty())
        return {};
    // The first call only measures. The length is given explicitly, so no terminator is counted or
    // written.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        throw last_error("MultiByteToWideChar");
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quotes around
// blanks and quotes, backslashes doubled only where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg)
{
    // An empty argument still needs its quotes, or it would vanish from the command line. A plain
    // C:\dir is added as it is.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it)
    {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\')
        {
            ++it;
            ++backslashes;
        }
        if (it == arg.end())
        {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // One extra backslash escapes the quote itself: a"b becomes "a\"b", and a single backslash
        // before a quote becomes three.
        if (*it == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        line += *it;
    }
    line += L'"';
}

// Together with the process id this gives each Process its own pipe name: the first one in process
// 1234 gets hopwatch-1234-0.
std::atomic<unsigned long> pipe_counter{0};

} // namespace

// Returns once the process is created and closes both handles, which does not end it. No job is
// attached, so the command can outlive this program; only a failure to start is reported.
void start_detached(const std::vector<std::string>& args)
{
    if (args.empty())
        throw std::system_error(ERROR_INVALID_PARAMETER, win32_category(), "empty command");
    // By full path, as for Process.
    const std::optional<std::filesystem::path> found = find_program(args.front());
    if (!found)
        throw std::system_error(ERROR_FILE_NOT_FOUND, win32_category(), args.front());
    const std::wstring application = found->wstring();
    // CreateProcessW may write into the command line, so it needs a modifiable buffer, not a
    // c_str().
    std::wstring command_line;
    append_quoted(command_line, application);
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        command_line += L' ';
        append_quoted(command_line, wide(args[i]));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle is inherited.
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                          &startup, &info))
    {
        const DWORD error = ::GetLastError();
        throw std::system_error(static_cast<int>(error), win32_category(), args.front());
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
}

// If the constructor throws, ~Process does not run, but these handles still close with the state,
// and closing the job ends whatever is already in it.
struct Process::State
{
    Handle process;
    Handle job;
    Handle output;    // read end, overlapped
    Handle read_done; // event of the overlapped read
    Handle interrupt; // manual-reset event set by interrupt_read
    std::mutex mutex; // guards exited and exit_code
    bool exited = false;
    int exit_code = 0;
};

Process::Process(const std::vector<std::string>& args) : state_(std::make_unique<State>())
{
    if (args.empty())
        throw std::system_error(ERROR_INVALID_PARAMETER, win32_category(), "empty command");

    // An anonymous pipe cannot be read with a timeout or cancelled from another thread;
    // a named pipe opened for overlapped reading can.
    const std::wstring name = L"\\\\.\\pipe\\hopwatch-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(pipe_counter.fetch_add(1));
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if the name already exists, instead of
    // joining a pipe that someone else created.
    state_->output.reset(
        ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
    if (state_->output.get() == nullptr)
        throw last_error("CreateNamedPipeW");

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The child's end is opened without overlapped mode, since programs expect ordinary blocking
    // output. This copy closes when the constructor returns, which lets read_some see a broken
    // pipe once the child and its heirs have closed theirs.
    Handle write_end(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (write_end.get() == nullptr)
        throw last_error("CreateFileW");
    Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (null_input.get() == nullptr)
        throw last_error("CreateFileW NUL");

    // Both events are manual-reset: read_some resets read_done before each read, while interrupt
    // stays set once it is signalled.
    state_->read_done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    state_->interrupt.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (state_->read_done.get() == nullptr || state_->interrupt.get() == nullptr)
        throw last_error("CreateEventW");

    // A job that kills everything in it when its last handle closes ends the command's children too.
    state_->job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (state_->job.get() == nullptr)
        throw last_error("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        throw last_error("SetInformationJobObject");

    // By full path, so that nothing in the working folder is started in the tool's place.
    const std::optional<std::filesystem::path> found = find_program(args.front());
    if (!found)
        throw std::system_error(ERROR_FILE_NOT_FOUND, win32_category(), args.front());
    const std::wstring application = found->wstring();
    std::wstring command_line;
    append_quoted(command_line, application);
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        command_line += L' ';
        append_quoted(command_line, wide(args[i]));
    }

    // Only the three standard handles are inherited, so parallel commands never hold each other's pipes.
    HANDLE inherited[] = {null_input.get(), write_end.get()};
    // The first call is expected to fail; it only fills in the size the list needs.
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::string list_storage(list_size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
        throw last_error("InitializeProcThreadAttributeList");
    // Declared after list_storage, so on every way out the list is deleted before its memory is
    // freed.
    struct AttributeListGuard
    {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
    } attribute_guard{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
        throw last_error("UpdateProcThreadAttribute");

    STARTUPINFOEXW startup{};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires; with the plain
    // size the handle list would not be accepted.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                              CREATE_UNICODE_ENVIRONMENT,
                          nullptr, nullptr, &startup.StartupInfo, &info))
    {
        const DWORD error = ::GetLastError();
        throw std::system_error(static_cast<int>(error), win32_category(), args.front());
    }
    state_->process.reset(info.hProcess);
    Handle thread(info.hThread);
    // Started suspended so that it is in the job before it can start children of its own.
    if (!::AssignProcessToJobObject(state_->job.get(), info.hProcess))
    {
        // The child is still suspended and outside the job, so closing the job would not end it
        // and it has to be terminated directly.
        const DWORD error = ::GetLastError();
        ::TerminateProcess(info.hProcess, 1);
        throw std::system_error(static_cast<int>(error), win32_category(), "AssignProcessToJobObject");
    }
    ::ResumeThread(thread.get());
}

// An object without state has nothing to end. Otherwise the child is gone when this returns, and
// closing the job afterwards ends children that outlived it.
Process::~Process()
{
    if (state_ == nullptr)
        return;
    kill();
    wait();
}

// Blocks until some output arrives and returns at most max bytes, often fewer. An empty string
// means the end of the output or an interrupt, and the two look the same to the caller.
std::string Process::read_some(std::size_t max)
{
    std::string out(max, '\0');
    DWORD count = 0;
    // A zero-byte write by the child reads as zero bytes; only a broken pipe is the end.
    while (count == 0)
    {
        if (::WaitForSingleObject(state_->interrupt.get(), 0) == WAIT_OBJECT_0)
            return {};
        OVERLAPPED overlapped{};
        overlapped.hEvent = state_->read_done.get();
        ::ResetEvent(overlapped.hEvent);
        if (!::ReadFile(state_->output.get(), out.data(), static_cast<DWORD>(max), &count, &overlapped))
        {
            DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING)
            {
                HANDLE events[] = {overlapped.hEvent, state_->interrupt.get()};
                // If both events are set, the lower index wins, so a finished read is delivered
                // and the interrupt is noticed on the next call.
                if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0)
                {
                    ::CancelIoEx(state_->output.get(), &overlapped);
                    ::GetOverlappedResult(state_->output.get(), &overlapped, &count, TRUE);
                    // The wait for the cancelled read comes first because the system may write
                    // into out and overlapped until it completes, and both are locals here. Bytes
                    // that still arrived are dropped.
                    return {};
                }
                if (::GetOverlappedResult(state_->output.get(), &overlapped, &count, FALSE))
                    error = ERROR_SUCCESS;
                else
                    error = ::GetLastError();
            }
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
                return {};
            if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA)
                throw std::system_error(static_cast<int>(error), win32_category(), "ReadFile");
        }
    }
    out.resize(count);
    return out;
}

// Nothing here resets the event, so this read and all later ones return empty.
void Process::interrupt_read()
{
    ::SetEvent(state_->interrupt.get());
}

// Ends the whole job, children included, and gives exit code 1. Once wait has recorded an exit it
// does nothing, and remaining children run on until the job handle closes.
void Process::kill()
{
    std::lock_guard lock(state_->mutex);
    if (!state_->exited)
        ::TerminateJobObject(state_->job.get(), 1);
}

int Process::wait()
{
    ::WaitForSingleObject(state_->process.get(), INFINITE);
    // Locked only after the process has ended: holding the mutex during the wait would block kill,
    // which may be what ends it.
    std::lock_guard lock(state_->mutex);
    if (!state_->exited)
    {
        DWORD code = 0;
        if (!::GetExitCodeProcess(state_->process.get(), &code))
            throw last_error("GetExitCodeProcess");
        state_->exited = true;
        // Windows codes are unsigned, so a crash such as 0xC0000005 comes out as -1073741819.
        state_->exit_code = static_cast<int>(code);
    }
    return state_->exit_code;
}

// Gives no value if the process is still running when the time is up, and leaves it running. A
// negative timeout counts as 0, a single check.
std::optional<int> Process::wait_for(std::chrono::milliseconds timeout)
{
    const auto ms = static_cast<DWORD>(std::max<long long>(0, timeout.count()));
    if (::WaitForSingleObject(state_->process.get(), ms) == WAIT_TIMEOUT)
        return std::nullopt;
    return wait();
}

} // namespace hopwatch::platform
