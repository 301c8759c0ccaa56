/*
 * Runs an outside command and returns its output as text, with failures written into that text as
 * a final bracketed note. A reader thread does the blocking reads and pushes raw pieces into a
 * queue; the calling thread takes them out, decodes them, joins line ends and passes them on, and
 * between pieces watches the stop flag and the deadline. The run is over only when the end piece
 * has arrived and the process has exited. The wording of the notes is shared between the function
 * that writes them and the one that recognizes them.
 */
#include "trace/command.h"

#include "common/path_text.h"
#include "common/queue.h"
#include "platform/output_decoder.h"
#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace hopwatch
{

namespace
{

using namespace std::chrono_literals;

constexpr std::size_t PIECE_BYTES = 4096;
// Bounds each wait in the main loop, so a stop or the deadline is noticed about this long after it
// happens at the latest while the loop is waiting.
constexpr auto POLL_INTERVAL = 100ms;
// Used twice: how long after a kill the output may stay open, and how long finish_reader waits
// before it lets the thread go.
constexpr auto READER_GRACE = 2s;

// A piece of output from the reader thread, or the end of the output.
struct Piece
{
    std::string text;
    bool end = false;
    std::string read_error; // why the output ended early, at the end
};
using PieceQueue = Queue<Piece>;

std::string trim_end(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// CR LF becomes LF, also when the pair is split between two pieces.
class LineEnds
{
public:
    // "a\r" followed by "\nb" gives "a" and then "\nb". A carriage return without a line feed is
    // kept, so "a\rb" passes unchanged.
    std::string convert(const std::string& text, bool final)
    {
        std::string out;
        out.reserve(text.size() + 1);
        std::string input = held_cr_ ? "\r" + text : text;
        held_cr_ = false;
        for (std::size_t i = 0; i < input.size(); ++i)
        {
            if (input[i] == '\r')
            {
                // Whether this one belongs to a pair shows only in the next piece. With `final`
                // set there is none, and it is written out.
                if (i + 1 == input.size() && !final)
                {
                    held_cr_ = true;
                    break;
                }
                if (i + 1 < input.size() && input[i + 1] == '\n')
                    continue;
            }
            out += input[i];
        }
        return out;
    }

private:
    bool held_cr_ = false;
};

// Owns the process and the reader thread. The thread has shared ownership of what it
// touches, so letting it go after the grace period never leaves it with freed memory.
class RunningCommand
{
public:
    explicit RunningCommand(const std::vector<std::string>& args)
        : process_(std::make_shared<platform::Process>(args)), pieces_(std::make_shared<PieceQueue>()),
          reader_done_(std::make_shared<Event>())
    {
        // The lambda captures the shared pointers and not `this`, which may be gone when a
        // detached thread goes on.
        reader_ = std::thread([process = process_, pieces = pieces_, done = reader_done_] {
            // Sent after a read error too; without it the loop in run_command would wait for the
            // end of output forever.
            Piece end{{}, true, {}};
            try
            {
                for (std::string piece; !(piece = process->read_some(PIECE_BYTES)).empty();)
                    pieces->push({std::move(piece), false, {}});
            }
            catch (const std::exception& error)
            {
                end.read_error = error.what();
            }
            pieces->push(std::move(end));
            done->set();
        });
    }

    // Also the way out when an exception, for instance from `emit`, leaves run_command early.
    // Killing first gives the reader a chance to see the end of the output.
    ~RunningCommand()
    {
        process_->kill();
        finish_reader();
    }

    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

    platform::Process& process() { return *process_; }
    PieceQueue& pieces() { return *pieces_; }

    void finish_reader()
    {
        // Makes a second call harmless: run_command calls this before the destructor does. A
        // thread still joinable when destroyed would end the whole program, so it is either joined
        // or detached here.
        if (!reader_.joinable())
            return;
        process_->interrupt_read();
        if (reader_done_->wait_for(READER_GRACE))
            reader_.join();
        else
            reader_.detach();
    }

private:
    std::shared_ptr<platform::Process> process_;
    std::shared_ptr<PieceQueue> pieces_;
    std::shared_ptr<Event> reader_done_;
    std::thread reader_;
};

std::string unable_to_run_note(const std::vector<std::string>& args, const std::system_error& error)
{
    const std::string name = args.empty() ? std::string() : path_to_utf8(path_from_utf8(args.front()).filename());
    return "[Unable to run " + name + ": " + trim_end(error.code().message()) + "]\n";
}

} // namespace

std::optional<std::string> command_failure(std::string_view output)
{
    if (output.size() < 3 || output.substr(output.size() - 2) != "]\n")
        return std::nullopt;
    // The search starts before the final newline. For "abc\n[Command exited with code 2]\n", 33
    // characters long, it finds position 3, so open is 4 and the note is the 26 characters from
    // position 5.
    const std::size_t line = output.rfind('\n', output.size() - 2);
    const std::size_t open = line == std::string_view::npos ? 0 : line + 1;
    if (output[open] != '[')
        return std::nullopt;
    const std::string_view note = output.substr(open + 1, output.size() - open - 3);
    // These must match the notes built in this file. A command's own last line such as "[done]" is
    // not taken for a failure.
    for (const std::string_view start : {"Unable to run ", "Stopped by user", "Command timed out after ",
                                         "Command exited with code ", "Output could not be read to the end: "})
        if (note.substr(0, start.size()) == start)
            return std::string(note);
    return std::nullopt;
}

std::string run_command(const std::vector<std::string>& args, int timeout_seconds, bool stream, const TextSink& emit,
                        const Event& stop, std::atomic<int>& failures)
{
    if (stop.is_set())
        return {};

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    std::optional<RunningCommand> command;
    try
    {
        command.emplace(args);
    }
    catch (const std::system_error& error)
    {
        ++failures;
        std::string note = unable_to_run_note(args, error);
        if (stream && emit)
            emit(note);
        return note;
    }

    platform::OutputDecoder decoder(args.front());
    LineEnds line_ends;
    std::string output;
    std::string end_reason;
    std::string read_error;
    std::optional<std::chrono::steady_clock::time_point> killed_at;
    bool output_ended = false;
    std::optional<int> exit_code;
    // A command may close its output and go on running, so the stop flag and the deadline
    // are watched until the process itself has ended, not only until the end of its output.
    while (!exit_code)
    {
        const auto now = std::chrono::steady_clock::now();
        // The empty end_reason lets this happen once, so the first reason stands; a stop wins over
        // a time-out seen in the same round.
        if (end_reason.empty() && (stop.is_set() || now >= deadline))
        {
            end_reason = stop.is_set() ? "Stopped by user"
                                       : "Command timed out after " + std::to_string(timeout_seconds) + " seconds";
            command->process().kill();
            killed_at = now;
        }
        // Something outside the process group may still hold the pipe open.
        if (killed_at && now - *killed_at > READER_GRACE)
            command->process().interrupt_read();

        // No more pieces will come, so the wait moves from the queue to the process.
        if (output_ended)
        {
            exit_code = command->process().wait_for(POLL_INTERVAL);
            continue;
        }
        std::optional<Piece> item = command->pieces().pop_for(POLL_INTERVAL);
        if (!item)
            continue;
        output_ended = item->end;
        read_error = std::move(item->read_error);
        // The end piece has no text, but its flag makes a held carriage return come out.
        const std::string text = line_ends.convert(decoder.decode(item->text, output_ended), output_ended);
        if (!text.empty())
        {
            output += text;
            if (stream && emit)
                emit(text);
        }
    }

    command->finish_reader();
    command.reset();

    // A stop or time-out explains a broken read, and a broken read an odd exit code.
    if (end_reason.empty() && !read_error.empty())
        end_reason = "Output could not be read to the end: " + trim_end(read_error);
    if (!end_reason.empty() || *exit_code != 0)
    {
        ++failures;
        // The leading newline puts the note on a line of its own even when the output broke off
        // mid-line; command_failure needs that.
        const std::string note =
            "\n[" + (end_reason.empty() ? "Command exited with code " + std::to_string(*exit_code) : end_reason) +
            "]\n";
        output += note;
        if (stream && emit)
            emit(note);
    }
    return output;
}

} // namespace hopwatch
