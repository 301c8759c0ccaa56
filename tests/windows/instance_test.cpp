#include "platform/instance_lock.h"
#include "platform/process.h"

#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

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

TEST(InstanceLockTest, TheSecondStartBringsTheFirstWindowForward)
{
    const std::string key = unique_key("window");
    const std::wstring title = L"Hopwatch test window " + std::to_wstring(GetCurrentProcessId());
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"HopwatchTestWindow";
    RegisterClassW(&window_class);
    // Hidden, as in the tray; the second start must show it again.
    HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr)
        GTEST_SKIP() << "no window can be made here (no display)";
    ASSERT_FALSE(IsWindowVisible(window));

    InstanceLock first(key);
    const std::string narrow_title(title.begin(), title.end());
    EXPECT_EQ(run_helper({L"instance", wide(key), title}), 4u);
    EXPECT_TRUE(IsWindowVisible(window));
    DestroyWindow(window);

    EXPECT_FALSE(platform::bring_window_forward(narrow_title));
}

} // namespace
} // namespace hopwatch::testing
