// The C streams of a plug-in's shared object.
//
// The shared object links Lua in statically, and Debian's static Lua library
// was compiled for executables: it reaches stdin, stdout and stderr directly,
// as an executable's own copies of the C library's variables. A shared object
// has no such copies, so this one holds its own, hidden from the host, and
// points them at the C library's streams before anything else in it runs.

#include <dlfcn.h>

struct _IO_FILE;

extern "C" {
__attribute__((visibility("hidden"))) _IO_FILE* stdin = nullptr;
__attribute__((visibility("hidden"))) _IO_FILE* stdout = nullptr;
__attribute__((visibility("hidden"))) _IO_FILE* stderr = nullptr;
}

namespace {

_IO_FILE* processStream(char const* name)
{
    // The process's variable: the executable's copy, or the C library's own.
    auto* const variable = static_cast<_IO_FILE**>(dlsym(RTLD_DEFAULT, name));
    return variable != nullptr ? *variable : nullptr;
}

__attribute__((constructor(101))) void pointAtTheProcessStreams()
{
    stdin = processStream("stdin");
    stdout = processStream("stdout");
    stderr = processStream("stderr");
}

} // namespace
