#include "platform/instance_lock.h"
#include "platform/process.h"

#include "common/event.h"
#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

namespace hopwatch::testing
{
namespace
{

using platform::InstanceLock;

std::string unique_key(const char* what)
{
    return std::string("test-") + what + "-" + std::to_string(GetCurrentProcessId());
}

std::wstring wide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

TEST(InstanceLockTest, ASecondStartFindsTheFirstByItsSessionMutex)
{
    const std::string key = unique_key("second");
    InstanceLock first(key);
    EXPECT_FALSE(first.already_running());
    EXPECT_TRUE(first.runtime_folder().empty());

    // The mutex carries the documented name in the session namespace.
    HANDLE named = OpenMutexW(SYNCHRONIZE, FALSE, (L"Local\\Hopwatch-" + wide(key)).c_str());
    EXPECT_NE(named, nullptr);
    if (named != nullptr)
        CloseHandle(named);

    EXPECT_EQ(run_helper({L"instance", wide(key)}), 3u);
    // Another user's key is an instance of its own.
    EXPECT_EQ(run_helper({L"instance", wide(key + "-other")}), 0u);
}

TEST(InstanceLockTest, TheMutexIsGivenBackWhenTheFirstProcessEnds)
{
    const std::string key = unique_key("exit");
    {
        platform::Process first({helper_path().string(), "hold", key});
        EXPECT_EQ(first.read_some(64), "holding\r\n");
        EXPECT_EQ(run_helper({L"instance", wide(key)}), 3u);
        first.kill();
        first.wait();
    }
    EXPECT_EQ(run_helper({L"instance", wide(key)}), 0u);
}

// A hidden top-level window, as the main window is in the tray, or an Explorer window showing a
// folder named like the program.
HWND hidden_window(const std::wstring& title)
{
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"HopwatchTestWindow";
    RegisterClassW(&window_class);
    return CreateWindowExW(0, window_class.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                           nullptr, window_class.hInstance, nullptr);
}

TEST(InstanceLockTest, TheSecondStartBringsTheFirstWindowForward)
{
    const std::string key = unique_key("window");
    HWND window = hidden_window(L"Hopwatch by vorn");
    if (window == nullptr)
        GTEST_SKIP() << "no window can be made here (no display)";
    ASSERT_FALSE(IsWindowVisible(window));

    InstanceLock first(key);
    int requests = 0;
    {
        // The first instance's window thread (this one: run_helper dispatches its messages).
        const platform::ShowRequestWindow listener(key, [&] {
            ++requests;
            ShowWindow(window, SW_RESTORE);
        });
        EXPECT_EQ(run_helper({L"instance", wide(key), L"show"}), 4u);
        EXPECT_EQ(requests, 1);
        EXPECT_TRUE(IsWindowVisible(window));
        // Another user's later start finds nothing of ours.
        EXPECT_EQ(run_helper({L"instance", wide(key + "-other"), L"show"}), 0u);
        EXPECT_FALSE(platform::bring_window_forward(key + "-other", std::chrono::milliseconds(500)));
    }
    EXPECT_EQ(requests, 1);
    ShowWindow(window, SW_HIDE);
    // Without the first instance's own window, a window that only has the title is left alone.
    EXPECT_EQ(run_helper({L"instance", wide(key), L"show"}), 3u);
    EXPECT_FALSE(IsWindowVisible(window));
    DestroyWindow(window);
}

// A first instance that hangs (its window thread no longer takes messages) must not hang the second.
TEST(InstanceLockTest, AHungFirstInstanceDoesNotBlockTheSecond)
{
    const std::string key = unique_key("hung");
    InstanceLock first(key);
    Event made;
    Event release;
    std::thread hung([&] {
        const platform::ShowRequestWindow listener(key, [] {});
        made.set();
        release.wait(); // never pumps its messages
    });
    ASSERT_TRUE(made.wait_for(std::chrono::seconds(10)));
    // The request is given up after its wait; the second start ends as if nothing had been found.
    EXPECT_EQ(run_helper({L"instance", wide(key), L"show"}), 3u);
    release.set();
    hung.join();
}

} // namespace
} // namespace hopwatch::testing
