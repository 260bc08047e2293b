/*
 * Checks that concurrent replacements of one file stay whole. Two threads each write their own
 * content to the same target 200 times while a third reads it until both are done, collecting
 * every read that matches neither content.
 */
#include "IOAbstraction/MultipleFileWriting.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace
{
namespace algorithms = Vesk::IOAbstraction::Filesystem::Algorithms;
using boost::filesystem::path;

// Two writers replace one file while a reader keeps opening it: every read
// sees one writer's complete content, never a mixture, a part or nothing.
TEST(MultipleFileWritingThreads, WritersOfOneTargetNeverInterleave)
{
    Morvel::Testing::TemporaryDirectory scratch;
    const path target = path(scratch.path().string()) / "shared.json";
    // Different letters and lengths make a mixture or a cut-off text differ from both contents.
    const std::string contents[2] = {std::string(20000, 'a'), std::string(30000, 'b')};
    // The target must exist before the reader starts, because a failed open counts as a bad read.
    std::ofstream(target.string(), std::ios::binary) << contents[0];

    std::atomic<bool> writing{true};
    std::atomic<int> failedWrites{0};
    auto writer = [&](int which) {
        for (int round = 0; round < 200; ++round)
        {
            // Written in pieces, so that interleaved writers would mix their bytes.
            const bool written = algorithms::writeMultipleFiles({{target, [&](std::ostream& out, const path&) {
                                                                       for (std::size_t i = 0; i < contents[which].size();
                                                                            i += 1000)
                                                                       {
                                                                           out << contents[which].substr(i, 1000);
                                                                           // Flushing each 1000-byte piece spreads one write
                                                                           // over many steps, giving the other writer chances
                                                                           // to come between.
                                                                           out.flush();
                                                                       }
                                                                   }}});
            if (!written)
                ++failedWrites;
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);

    int reads = 0;
    std::vector<std::string> wrong;
    std::thread reader([&] {
        while (writing.load())
        {
            std::ifstream in(target.string(), std::ios::binary);
            if (!in)
            {
                wrong.push_back("<not there>");
                continue;
            }
            std::ostringstream text;
            text << in.rdbuf();
            if (text.str() != contents[0] && text.str() != contents[1])
                wrong.push_back(text.str().substr(0, 40) + "… (" + std::to_string(text.str().size()) + " bytes)");
            ++reads;
        }
    });
    first.join();
    second.join();
    // Cleared only after both writers have ended, so the reader covers their whole run. The reader
    // is joined before reads and wrong are used here, since neither is atomic.
    writing = false;
    reader.join();

    EXPECT_EQ(failedWrites.load(), 0);
    // The message is built only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " bad reads of " << reads << ", first: " << wrong.front();
}
} // namespace
