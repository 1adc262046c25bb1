// tarvex: runs a Lua script inside the stand-in host with a module loaded.
//
//   tarvex [MODULE.so] SCRIPT.lua [args...]
//
// A first argument that ends in ".so" is the module to load; without one the
// runner loads the module installed beside it (TARVEX_MODULE_FROM_BINDIR,
// relative to the runner's own folder: ../lib/quel_trelk.so in the default
// layout), wherever the runner is called from.
//
// -h or --help in the script's place prints the usage and exits 0.
//
// Exit status: 0 the script ran, 1 script error, 2 the module could not be
// loaded or refused to start, 64 usage.
//
// TARVEX_ZERO_REFCOUNTS=1 in the environment makes the host's GetRefEx
// answer 0 for every object (HostOptions::zeroRefCounts): a test that the
// module runs the same on a host whose reference counts say nothing.
#include "host_internal.h"
#include "tarvex_host.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// The core finds the script engine through a weak reference, which alone does
// not pull the engine out of its static library: refer to it here.
static tvh::ScriptEngine *(*volatile g_linkEngine)() = &tvh::createScriptEngine;

static bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The installed module, found from the runner's own file (not the caller's
// folder), or "" when the runner can not tell where it is.
static std::string installedModule() {
    std::string relative = TARVEX_MODULE_FROM_BINDIR;
    if (!relative.empty() && relative[0] == '/')
        return relative;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    std::string folder(exe);
    folder.erase(folder.rfind('/') + 1);
    return folder + relative;
}

static void usage(FILE *to, const char *self) {
    fprintf(to, "usage: %s [MODULE.so] SCRIPT.lua [args...]\n", self);
}

int main(int argc, char **argv) {
    (void)g_linkEngine;
    const char *self = argc > 0 ? argv[0] : "tarvex";
    int first = argc > 1 && endsWith(argv[1], ".so") ? 2 : 1; // the script's place
    if (argc <= first) {
        usage(stderr, self);
        return 64;
    }
    if (std::string(argv[first]) == "-h" || std::string(argv[first]) == "--help") {
        usage(stdout, self);
        return 0;
    }
    std::string modulePathText = first == 2 ? argv[1] : installedModule();
    if (modulePathText.empty()) {
        fprintf(stderr, "tarvex: can not find the runner's own folder; name the module: %s MODULE.so SCRIPT.lua\n",
                argv[0]);
        return 2;
    }
    const char *modulePath = modulePathText.c_str();
    const char *scriptPath = argv[first];
    std::vector<std::string> args(argv + first + 1, argv + argc);

    tvh::HostOptions options;
    options.verbose = true; // error reports go to stderr as [level] source:line: text
    const char *zeroRefs = getenv("TARVEX_ZERO_REFCOUNTS");
    options.zeroRefCounts = zeroRefs != nullptr && std::string(zeroRefs) == "1";
    if (!tvh::start(options)) {
        fprintf(stderr, "tarvex: the host did not start\n");
        return 2;
    }

    std::string error;
    if (!tvh::loadModule(modulePath, &error)) {
        fprintf(stderr, "tarvex: cannot start module %s: %s\n", modulePath,
                error.empty() ? "quel_trelk_Init2 returned false" : error.c_str());
        tvh::unloadModule();
        tvh::stop();
        return 2;
    }

    int status = 0;
    if (!tvh::runFile(scriptPath, args, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        status = 1;
    }
    fflush(stdout);

    tvh::unloadModule();
    tvh::stop();
    return status;
}
