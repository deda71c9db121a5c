// sequenced_words_test.cpp - a read gives the words stored under its tag,
// whole, or nothing, also while writers replace them.
#include "measurement/sequenced_words.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace ircam {
namespace {

// One tag's words are held at a time: writing tag 8 makes reads of tag 7 fail, although 7 was
// stored before.
TEST(SequencedWords, ReadsTheWordsOfItsTagOrNothing) {
    SequencedWords<3> cache;
    uint64_t words[3] = {};
    EXPECT_FALSE(cache.Read(7, words)) << "empty";
    const uint64_t seven[3] = {1, 2, 3};
    cache.Write(7, seven);
    ASSERT_TRUE(cache.Read(7, words));
    EXPECT_EQ(words[2], 3u);
    EXPECT_FALSE(cache.Read(8, words)) << "another tag";
    const uint64_t eight[3] = {4, 5, 6};
    cache.Write(8, eight);
    EXPECT_FALSE(cache.Read(7, words)) << "replaced";
    ASSERT_TRUE(cache.Read(8, words));
    EXPECT_EQ(words[0], 4u);
}

TEST(SequencedWords, NeverAMixtureWhileWritersReplaceThem) {
    SequencedWords<4> cache;
    std::atomic<bool> stop{false};
    std::atomic<long> mixtures{0}, hits{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        // w is captured by value because the loop variable changes and then ends while the threads
        // run. It also offsets the tags: at k = 0 writer 0 stores tag 1 and writer 1 stores tag 2.
        writers.emplace_back([&, w] {
            for (uint64_t k = 0; k < 200000; ++k) {
                const uint64_t tag = 1 + (k + w) % 2;  // two tags, each with its own pattern
                const uint64_t words[4] = {tag * 11, tag * 22, tag * 33, tag * 44};
                cache.Write(tag, words);
            }
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 400000 && !stop.load(); ++i) {
            const uint64_t tag = 1 + i % 2;
            uint64_t words[4];
            // A miss is a correct answer here, since the other tag may be stored or a write under
            // way; only hits are examined.
            if (!cache.Read(tag, words)) continue;
            ++hits;
            // The patterns differ in each position, 11, 22, 33, 44 against 22, 44, 66, 88, so one
            // foreign word is enough to show.
            if (words[0] != tag * 11 || words[1] != tag * 22 || words[2] != tag * 33 || words[3] != tag * 44) {
                ++mixtures;
            }
        }
    });
    for (std::thread& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(mixtures.load(), 0);
    uint64_t words[4];
    // With all threads joined one tag must be readable, but which writer came last is open.
    EXPECT_TRUE(cache.Read(1, words) || cache.Read(2, words)) << "the last write stays";
}

}  // namespace
}  // namespace ircam
