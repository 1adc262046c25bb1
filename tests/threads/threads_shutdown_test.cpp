// Shutdown with threads that do not come back in time. A worker that never
// ends: an asynchronous proc whose
// "Execute" waits in _Yield for a flag nobody sets is killed by
// "OnLongSuspend" (false), the script ends, and shutdown gives up on the
// worker after its bounded wait with its reports; the host then ends with the
// worker still in its script, parked in _Yield, and nothing crashes or hangs.
// A thread of the script whose call outlasts the wait comes back to find the
// module gone.
//
// The module's sleeps go through the platform's exported vs_thread_sleep,
// which this test program stands in for: a sleep lasts a hundred times less,
// so the 33 counted seconds pass in a fraction of a second.
#include "module_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>

extern "C" void vs_thread_sleep(VS_ULONG Milliseconds) {
    using SleepFn = void (*)(VS_ULONG);
    static SleepFn Real = (SleepFn)dlsym(RTLD_NEXT, "vs_thread_sleep");
    if (Real != nullptr)
        Real(Milliseconds / 100);
}

using namespace trelktest;

// A chunk that lets the waiting body go on (released) and waits until the
// script sets Flag.
static std::string ReleaseAndAwait(const char *Flag, const char *What) {
    return std::string("released = true\nfor _ = 1, 5000 do\n  if ") + Flag + " then break end\n  _Yield(1)\nend\nassert(" +
           Flag + ", \"" + What + "\")\n";
}

// A thread of the script drives a realm whose body waits for a flag that is
// set only after the module has shut down: shutdown waits for the thread's
// call (bounded), gives up with its report, and the body, coming back into a
// module that is gone, ends the call without touching anything of it. Once
// for each driver.
TEST(ThreadsShutdown, AScriptThreadStillInABodyIsGivenUpAndComesBackToNoModule) {
    const char *Drivers[] = {
        "realm:Execute()",
        "while realm:ExecuteOnce() do end",
        "realm:ExecuteForResult()",
        "realm:RunProc(N(2), nil, P())",
    };
    for (const char *Driver : Drivers) {
        ASSERT_TRUE(tvh::start());
        std::string Error;
        ASSERT_TRUE(tvh::loadModule(TRELK_MODULE_PATH, &Error)) << Error;
        tvh::errors(true);
        std::string Chunk = R"(
            N = QZDataBase:CreateType("gu.N")
            P = QZProcBase:CreateSubType("gu.Waits")
            P:InputFrom(N)
            P.Execute = function(self)
              started = true
              while not released do _Yield(1) end
              return 0
            end
            local chain = _New(QZProcChainBase)
            chain:FromPara(P())
            local cell = _New(QZCellBase)
            cell:AddProc(chain)
            realm = _New(QZRealmBase)
            realm:AddCell(cell)
            realm:AddEnvData(N(1))
            _Thread(function() )" + std::string(Driver) + R"( returned = true end)
            while not started do _Yield(1) end
        )";
        ASSERT_TRUE(tvh::runChunk(Chunk.c_str(), "giveup", &Error)) << Driver << ": " << Error;

        tvh::unloadModule();
        EXPECT_EQ(ErrorsWithText("1 script threads are still inside module calls after 30 s, shutdown goes on").size(),
                  1u)
            << Driver << ": " << ErrorLog();
        // The body goes on now, into a module that is gone.
        ASSERT_TRUE(tvh::runChunk(ReleaseAndAwait("returned", "the driver's call came back").c_str(), "giveup.after",
                                  &Error))
            << Driver << ": " << Error;
        tvh::stop();
    }
}

// The same for the worker of an asynchronous run on demand: shutdown gives
// up waiting for it while its body waits; let go afterwards, the body ends
// and the worker leaves without the module, giving back the locks it holds.
TEST(ThreadsShutdown, ARunProcWorkerGivenUpInItsBodyEndsWithoutTheModule) {
    ASSERT_TRUE(tvh::start());
    std::string Error;
    ASSERT_TRUE(tvh::loadModule(TRELK_MODULE_PATH, &Error)) << Error;
    tvh::errors(true);
    ASSERT_TRUE(tvh::runChunk(R"(
        N = QZDataBase:CreateType("gr.N")
        P = QZProcBase:CreateSubType("gr.Waits")
        P:InputFrom(N)
        P.Execute = function(self)
          started = true
          while not released do _Yield(1) end
          -- (the proc went with the module's classes meanwhile)
          finished = true
          return 0
        end
        realm = _New(QZRealmBase)
        requester = P()
        assert(realm:AsyncRunProc(requester, N(2), nil, P()), "the worker started")
        while not started do _Yield(1) end
    )", "giveup.worker", &Error)) << Error;

    tvh::unloadModule();
    EXPECT_EQ(ErrorsWithText("wait thread to exit [33]s, too long, may cause exception...").size(), 1u)
        << ErrorLog();
    // The worker's way out of the module takes a few more turns.
    ASSERT_TRUE(tvh::runChunk((ReleaseAndAwait("finished", "the body came back") + "for _ = 1, 50 do _Yield(1) end")
                                  .c_str(),
                              "giveup.worker.after", &Error))
        << Error;
    EXPECT_EQ(ErrorsWithText("XRQUnLock").size(), 0u) << ErrorLog();
    tvh::stop();
}

// (Run last: its worker stays parked in _Yield for the rest of the process.)
TEST(ThreadsShutdown, AWorkerStuckInItsScriptIsGivenUpAndTheHostEnds) {
    ASSERT_TRUE(tvh::start());
    std::string Error;
    ASSERT_TRUE(tvh::loadModule(TRELK_MODULE_PATH, &Error)) << Error;
    tvh::errors(true);
    ASSERT_TRUE(tvh::runChunk(R"(
        local N = QZDataBase:CreateType("sd.N")
        local P = QZProcBase:CreateSubType("sd.Stuck")
        P:InputFrom(N)
        P.IsAsync = true
        P.Execute = function(self)
          if self.Status < 0 then return 0 end
          started = true
          while not released do _Yield(1) end
          return 0
        end
        local chain = _New(QZProcChainBase)
        chain:FromPara(P())
        local cell = _New(QZCellBase)
        cell:AddProc(chain)
        local realm = _New(QZRealmBase)
        realm:AddCell(cell)
        realm.MaxSuspendTickCount = 0
        -- Killed once its script is under way.
        realm.OnLongSuspend = function() return not started end
        realm:AddEnvData(N(1))
        realm:Execute()
        assert(started, "the worker's script ran")
        assert(realm.ErrorCount == 1, "the kill counted one error")
        _Free(realm)
    )", "shutdown", &Error)) << Error;
    EXPECT_EQ(ErrorsWithText("it suspend too long").size(), 1u) << ErrorLog();

    auto Start = std::chrono::steady_clock::now();
    tvh::unloadModule();
    auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_LT(Took, std::chrono::milliseconds(10000));
    auto Waits = ErrorsWithText("wait thread to exit");
    ASSERT_EQ(Waits.size(), 12u) << ErrorLog();
    EXPECT_EQ(Waits[0].text, "wait thread to exit [3]s...");
    EXPECT_EQ(Waits[11].text, "wait thread to exit [33]s, too long, may cause exception...");
    // The worker is still in its script: the host ends all the same.
    tvh::stop();
}
