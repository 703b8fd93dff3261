// The Windows entry of the service program (linked with -municode -mwindows): the runtime passes
// the command line without the program name.
#include "platform/entry/entry.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    const std::u16string_view text = commandLine == nullptr
                                         ? std::u16string_view()
                                         : std::u16string_view(reinterpret_cast<const char16_t*>(commandLine));
    // The exit code carries the whole 32-bit error number.
    return static_cast<int>(qvsky::ProgramEntry(text));
}
