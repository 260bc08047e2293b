// The convolution module: the "Responses" text through the property's
// listener (accepted, refused, restored), the slots and the response matrix
// per mode, normalisation, processor replacement, the sample set and the
// remapping of asset URIs. Response files are written by libsndfile into a
// temporary user root reached through the resource-URI resolver.

#include "ConvolutionTestSupport.h"
#include "../SynthTestSupport.h"

#include "Engine/ModuleCreator.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Uri/Uri.h"

#include <boost/filesystem/fstream.hpp>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {
namespace {

namespace fs = std::filesystem;
using namespace ConvolutionModule_detail;
using Status = ImpulseResponse::Status;

/// A configured module over a user root with a resolver and a file opener.
struct Rig {
    // Members are built in this order and destroyed in reverse: both roots derive from the
    // temporary directory, and the module goes away before the sinks its contexts point to.
    Morvel::Testing::TemporaryDirectory top;
    fs::path user = top / "user";
    fs::path factory = top / "factory";
    RecordingSinks sinks;
    ConvolutionModule module;

    // Both roots must exist before a file is written. The helper below fills the user root and
    // leaves the factory root empty.
    Rig()
    {
        fs::create_directories(user);
        fs::create_directories(factory);
    }

    // The cast is unchecked and relies on the first property being the JSON one, which the
    // identity test at the end looks up in the same place.
    JSONProperty& property() { return static_cast<JSONProperty&>(*module.getProperties().at(0)); }

    // Each change gets a fresh context. Its lambdas capture this rig, so a context must not
    // outlive it.
    PropertyChangeContext context(bool silent)
    {
        // Changes and errors go to the recording sinks, where the tests count them. The first
        // lambda turns a URI into a path under the two roots, the second opens that path.
        EngineContext engine(
            "engine", &sinks.changes, &sinks.errors, sinks.registry, {},
            [this](std::string_view uri) { return Uri::resolveResourceUri(uri, user.string(), factory.string(), {}); },
            [](boost::filesystem::path const& path) -> std::optional<Streams::SeekableIStream> {
                boost::filesystem::ifstream file(path, std::ios_base::in | std::ios_base::binary);
                // A file that cannot be opened becomes an empty optional instead of an exception,
                // which is how a missing response reaches the module.
                if (!file.is_open()) {
                    return std::nullopt;
                }
                return Streams::SeekableIStream(std::move(file));
            });
        return PropertyChangeContext{std::move(engine), "inst", &property(),
                                     [this] {
                                         // The descriptor is made on demand and carries just the
                                         // two identifiers. Its instance ID matches the one passed
                                         // to the context.
                                         ModuleInstanceDescriptor d;
                                         d.instanceID = "inst";
                                         d.moduleID = module.moduleId();
                                         return d;
                                     },
                                     silent};
    }

    // Goes through the property's own change path instead of assigning the value, so the listener
    // decides whether the text is accepted. With silent set, the call plays the part of a restore.
    bool change(std::string const& text, bool silent = false)
    {
        return property().changeProperty(JSONString{text}, context(silent));
    }

    // Before the first call the module has no processor. Calling again with the same block size
    // must keep the existing one.
    void configure(std::uint64_t blockSize = 64) { module.updateProcessorConfiguration({48000.0f, blockSize}); }

    // Needs a configured module, because the processor pointer is dereferenced without a check.
    ConvolutionProcessor& processor() { return static_cast<ConvolutionProcessor&>(*module.getProcessor()); }

    /// Runs one 64-frame block of silence through the current processor.
    void runBlock()
    {
        // The block fixture is set up before the guard starts counting, so its own buffers do not
        // show up as allocations of the processor.
        BlockFixture block(*module.getProcessor(), 64);
        Morvel::Testing::NoAllocationGuard guard;
        block.run(*module.getProcessor(), 64);
        EXPECT_EQ(guard.allocations(), 0u);
        // Replaces the notifications of the previous block, so a test that runs two blocks sees
        // just those of the second.
        notifications = block.takeNotifications();
    }

    /// Writes a 64-bit float WAV of the given channels into the user root.
    std::string write(std::string const& name, std::vector<std::vector<double>> const& channels)
    {
        // Double samples keep the norms chosen by the tests exact on disk; a 16-bit format would
        // round them and clip values above full scale such as the 2.0 of a norm of 4.
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = static_cast<int>(channels.size());
        info.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
        SNDFILE* file = sf_open((user / name).c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        // libsndfile takes frames interleaved: channels {1, 2} and {3, 4} become 1, 3, 2, 4. The
        // channels must be equally long, since the first one sets the frame count.
        std::vector<double> interleaved;
        for (std::size_t i = 0; i < channels[0].size(); ++i) {
            for (auto const& c : channels) {
                interleaved.push_back(c[i]);
            }
        }
        // The count is in frames, not in single samples, so a stereo file passes half the size of
        // the vector.
        sf_writef_double(file, interleaved.data(), static_cast<sf_count_t>(channels[0].size()));
        sf_close(file);
        // The name is appended as given. A name starting with "../" therefore lands beside the
        // user root, which the load-failure test uses on purpose.
        return "user://" + name;
    }

    // Filled by the last runBlock and empty before the first.
    std::vector<RealtimeNotification> notifications;
};

/// A channel whose Euclidean norm is `norm`: four equal samples.
std::vector<double> withNorm(double norm)
{
    // Four samples of norm/2 have a sum of squares of norm squared: a norm of 4 gives four samples
    // of 2.0 and the root of 16.
    return std::vector<double>(4, norm / 2.0);
}

// The URI is pasted in without escaping, so it must hold no quotes or backslashes. Key order and
// spacing match what the module writes, which lets the remapping test compare whole strings.
std::string direct(std::string const& uri)
{
    return R"({"version":1,"responses":{"mode":"direct","responseUri":")" + uri + R"("}})";
}

// Same conditions as for the direct text. The left URI comes first.
std::string stereo(std::string const& left, std::string const& right)
{
    return R"({"version":1,"responses":{"mode":"trueStereo","responseUriL":")" + left + R"(","responseUriR":")" +
           right + R"("}})";
}

// Records of other kinds are skipped, so callers also compare the total record count. The pointers
// lead into the rig's own records and die when those are cleared.
template <typename E>
std::vector<E const*> errorsOf(Rig& rig)
{
    std::vector<E const*> found;
    for (auto const& record : rig.sinks.errors.records) {
        if (auto const* e = record.getIf<PropertyError<E>>()) {
            found.push_back(&e->error);
        }
    }
    return found;
}

// Every row runs on a fresh rig that already plays a stereo file, once as a live change and once
// as a restore. Refused texts must leave that earlier selection in place.
TEST(ConvolutionModule, ReadsEveryFormOfTheText)
{
    struct Row {
        char const* name;
        std::string text;
        bool accepted;
        bool trueStereo;
        char const* error; // the reader's own text, or "" for the JSON library's
    };
    // A mode that is absent, not a string or not spelled exactly "trueStereo" is read as direct.
    // That is why the "truestereo" row fails: it then lacks responseUri. 9223372036854775808 is
    // one more than a signed 64-bit integer holds.
    Row const rows[] = {
        {"version absent", R"({"responses":{"responseUri":"user://b.wav"}})", true, false, ""},
        {"version 0", R"({"version":0,"responses":{"mode":"direct","responseUri":"user://b.wav"}})", true, false, ""},
        {"version -1", R"({"version":-1,"responses":{"mode":"direct","responseUri":"user://b.wav"}})", true, false, ""},
        {"version 1", direct("user://b.wav"), true, false, ""},
        {"trueStereo", stereo("user://b.wav", "user://a.wav"), true, true, ""},
        {"mode missing", R"({"version":1,"responses":{"responseUri":"user://b.wav"}})", true, false, ""},
        {"mode a number", R"({"version":1,"responses":{"mode":3,"responseUri":"user://b.wav"}})", true, false, ""},
        {"mode TrueStereo", R"({"version":1,"responses":{"mode":"TrueStereo","responseUri":"user://b.wav"}})", true,
         false, ""},
        {"version 1.0", R"({"version":1.0,"responses":{"responseUri":"user://b.wav"}})", false, false,
         "version is not a number"},
        {"version \"1\"", R"({"version":"1","responses":{"responseUri":"user://b.wav"}})", false, false,
         "version is not a number"},
        {"version 2^63", R"({"version":9223372036854775808,"responses":{"responseUri":"user://b.wav"}})", false, false,
         "version is not a number"},
        {"version 2", R"({"version":2,"responses":{"responseUri":"user://b.wav"}})", false, false,
         "response property version is larger than supported by this software version"},
        {"not an object", R"([1,2])", false, false, "Response property must be an object"},
        {"not JSON", R"({"version":1,)", false, false, ""},
        {"responses missing", R"({"version":1})", false, false, ""},
        {"responses not an object", R"({"version":1,"responses":[]})", false, false, ""},
        {"direct URI missing", R"({"version":1,"responses":{"mode":"direct"}})", false, false, ""},
        {"trueStereo URI missing", R"({"responses":{"mode":"trueStereo","responseUriL":"user://a.wav"}})", false,
         false, ""},
        {"trueStereo word in other case needs responseUri",
         R"({"responses":{"mode":"truestereo","responseUriL":"user://a.wav","responseUriR":"user://a.wav"}})", false,
         false, ""},
        {"URI not a string", R"({"responses":{"responseUri":7}})", false, false, ""},
    };
    for (bool const restoring : {false, true}) {
        for (auto const& row : rows) {
            Rig rig;
            // The starting file has two different channels and the row's file has one, so a slot
            // or matrix that was changed by mistake would compare unequal.
            auto const a = rig.write("a.wav", {withNorm(0.5), withNorm(0.25)});
            rig.write("b.wav", {withNorm(0.5)});
            rig.configure();
            ASSERT_TRUE(rig.change(direct(a)));
            // The slot and the matrix are copied here, not referenced; a reference would follow
            // the module and make the comparison below pass trivially.
            auto const before = rig.module.directSlot();
            auto const matrix = rig.module.matrix();
            auto const processor = rig.module.getProcessor();
            // Drops what the setup change recorded, so the counts below belong to the row alone.
            rig.sinks.clear();
            LogCapture log;

            bool const accepted = rig.change(row.text, restoring);
            EXPECT_EQ(accepted, row.accepted) << row.name;
            if (row.accepted) {
                EXPECT_EQ(rig.module.trueStereo(), row.trueStereo) << row.name;
                EXPECT_EQ(rig.property().value.value, row.text) << row.name;
                EXPECT_TRUE(rig.sinks.errors.records.empty()) << row.name;
                // In the true stereo row b.wav is the left response, so the left slot is the one
                // to compare with the shared expectation.
                auto const& slot = row.trueStereo ? rig.module.leftSlot() : rig.module.directSlot();
                EXPECT_EQ(slot.uri, "user://b.wav") << row.name;
                EXPECT_EQ(slot.status, Status::Ok) << row.name;
                continue;
            }
            // Exactly one record is expected, and it must be a type mismatch: the two counts
            // together rule out a second error of another kind.
            auto const mismatches = errorsOf<TypeMismatch>(rig);
            ASSERT_EQ(rig.sinks.errors.records.size(), 1u) << row.name;
            ASSERT_EQ(mismatches.size(), 1u) << row.name;
            EXPECT_EQ(mismatches[0]->propertyType, "json");
            // The reader's own messages are compared word for word. Where the JSON library
            // supplies the wording, the test asks just for some text, so a library update cannot
            // break it.
            if (*row.error != '\0') {
                EXPECT_EQ(mismatches[0]->invalidType, row.error) << row.name;
            } else {
                EXPECT_FALSE(mismatches[0]->invalidType.empty()) << row.name;
            }
            // The log line must end in the same message that the error record carries.
            EXPECT_NE(log.text().find("ERROR: exception while parsing convolution response property: " +
                                      mismatches[0]->invalidType),
                      std::string::npos)
                << row.name << log.text();
            // A refused text must not be announced as a change.
            EXPECT_TRUE(rig.sinks.changes.records.empty()) << row.name;
            // Live: the playing selection's text is back; restoring keeps the stored text.
            EXPECT_EQ(rig.property().value.value, restoring ? row.text : direct(a)) << row.name;
            EXPECT_EQ(rig.module.directSlot(), before) << row.name;
            EXPECT_EQ(rig.module.matrix(), matrix) << row.name;
            // The same processor object must still be in place, so a refused text does not
            // interrupt what is playing.
            EXPECT_EQ(rig.module.getProcessor(), processor) << row.name;
            EXPECT_FALSE(rig.module.trueStereo()) << row.name;
        }
    }
}

TEST(ConvolutionModule, WritesCompactTextInFixedKeyOrder)
{
    // The first URI holds a blank, a slash and quotes: the quotes must come out escaped, the slash
    // as it is. The second selection has a right response that is empty, and its key must still be
    // written.
    ParsedResponses const selections[] = {
        {1, DirectModeResponse{"user://a b/\"c\".wav"}},
        {1, TrueStereoResponses{"factory://l.flac", ""}},
    };
    EXPECT_EQ(writeResponses(selections[0]),
              R"({"version":1,"responses":{"mode":"direct","responseUri":"user://a b/\"c\".wav"}})");
    EXPECT_EQ(writeResponses(selections[1]),
              R"({"version":1,"responses":{"mode":"trueStereo","responseUriL":"factory://l.flac","responseUriR":""}})");
    // Reading the written text back must give an equal selection, including the escaped
    // characters.
    for (auto const& s : selections) {
        EXPECT_EQ(readResponses(writeResponses(s)), s);
    }
    EXPECT_EQ(writeResponses({0, DirectModeResponse{""}}), std::string(ConvolutionModule::defaultResponses));
}

// The matrix is ordered left to left, right to left, left to right, right to right. One rig goes
// through direct, mono, true stereo and back, so leftovers of the previous mode would be noticed.
TEST(ConvolutionModule, BuildsTheMatrixOfEachMode)
{
    Rig rig;
    auto const mono = rig.write("mono.wav", {withNorm(0.5)});
    auto const pair = rig.write("pair.wav", {withNorm(0.5), withNorm(0.3)});
    rig.configure();

    ASSERT_TRUE(rig.change(direct(pair)));
    auto const& d = rig.module.directSlot();
    // Fatal on failure, because the later checks make sense only with both channels loaded.
    ASSERT_TRUE(d.a && d.b);
    EXPECT_NE(d.a, d.b);
    // Direct mode fills the diagonal: each input reaches the output on its own side and the cross
    // paths stay null.
    EXPECT_EQ(rig.module.matrix(), (ConvolutionModule::Matrix{d.a, nullptr, nullptr, d.b}));
    // The processor built by the change must hold the same responses as the module, not those of
    // the selection before.
    EXPECT_EQ(rig.processor().responses(), rig.module.matrix());

    ASSERT_TRUE(rig.change(direct(mono)));
    EXPECT_EQ(rig.module.directSlot().a, rig.module.directSlot().b); // a mono file feeds both outputs
    EXPECT_EQ(rig.module.matrix()[3], rig.module.directSlot().a);

    ASSERT_TRUE(rig.change(stereo(mono, pair)));
    auto const& l = rig.module.leftSlot();
    auto const& r = rig.module.rightSlot();
    // The left file answers the left input and the right file the right input; within a file,
    // channel a goes to the left output and b to the right. The left file is mono, so its one
    // response stands in both places.
    EXPECT_EQ(rig.module.matrix(), (ConvolutionModule::Matrix{l.a, r.a, l.a, r.b}));
    // Switching the mode resets the slot of the mode left behind.
    EXPECT_EQ(rig.module.directSlot(), ConvolutionModule::ResponseState{});
    EXPECT_EQ(rig.processor().responses(), rig.module.matrix());
    // The right file's second channel has norm 0.3, so each of its samples is 0.15. This tells
    // channel b from channel a, whose samples are 0.25.
    EXPECT_FLOAT_EQ(static_cast<float>((*r.b)[0]), 0.15f);

    // The way back must clear both true stereo slots as well.
    ASSERT_TRUE(rig.change(direct(mono)));
    EXPECT_EQ(rig.module.leftSlot(), ConvolutionModule::ResponseState{});
    EXPECT_EQ(rig.module.rightSlot(), ConvolutionModule::ResponseState{});
}

// The level written into "Input Level" by the first block of the processor
// built for a new selection, reported once.
TEST(ConvolutionModule, NormalisesANewSelection)
{
    struct Row {
        char const* name;
        std::vector<std::vector<std::vector<double>>> files; // one file direct, two true stereo
        float level;                                         // the slot level used
        float written;                                       // dB
    };
    // The written level is the reciprocal of the slot level in dB: 4 gives -20 log10(4) = -12.04.
    // A norm of 0.05 would need +26 dB and stops at +18, while 0.005 counts as level 1 and is not
    // raised.
    Row const rows[] = {
        {"norm 4", {{withNorm(4.0)}}, 4.0f, -12.0412f},
        {"norm 0.005 is left alone", {{withNorm(0.005)}}, 1.0f, 0.0f},
        {"loudest channel counts", {{withNorm(0.5), withNorm(2.0)}}, 2.0f, -6.0206f},
        {"two files, the larger", {{withNorm(4.0)}, {withNorm(0.5), withNorm(8.0)}}, 8.0f, -18.0618f},
        {"norm 0.05 raised by at most +18 dB", {{withNorm(0.05)}}, 0.05f, 18.0f},
        {"no file (the default text)", {}, 1.0f, 0.0f},
    };
    for (auto const& row : rows) {
        Rig rig;
        // Starts from -30 dB, a value no row expects, so even the rows that end at 0 dB prove that
        // a write took place.
        setParameterValue(*rig.module.settings()->inputLevel, DenormalisedValue<float>{-30.0f});
        // Configured before the change, so that the change itself builds the processor that
        // carries the new level.
        rig.configure();
        std::string text(ConvolutionModule::defaultResponses);
        if (row.files.size() == 1) {
            text = direct(rig.write("x.wav", row.files[0]));
        } else if (row.files.size() == 2) {
            text = stereo(rig.write("l.wav", row.files[0]), rig.write("r.wav", row.files[1]));
        }
        ASSERT_TRUE(rig.change(text)) << row.name;
        // True stereo uses the larger of both slot levels. One gain serves both files, which keeps
        // their balance.
        float const level = rig.module.trueStereo()
                                ? std::max(rig.module.leftSlot().level, rig.module.rightSlot().level)
                                : rig.module.directSlot().level;
        EXPECT_FLOAT_EQ(level, row.level) << row.name;
        // The module does not write the parameter itself; the level appears once the new processor
        // has run a block.
        rig.runBlock();
        EXPECT_NEAR(rig.module.settings()->inputLevel->audioValue.load(), row.written, 1e-3) << row.name;
        // One report in the first block and none in the second: a repeated write would keep
        // overriding a level set afterwards.
        ASSERT_EQ(rig.notifications.size(), 1u) << row.name;
        auto const* report = boost::variant2::get_if<RealtimeParameterChanged<DenormalisedValue<float>>>(
            &rig.notifications[0]);
        // The lookup gives null if the notification is of another type, so this must stop the test
        // before the value is read.
        ASSERT_NE(report, nullptr);
        EXPECT_NEAR(report->value.value, row.written, 1e-3) << row.name;
        rig.runBlock();
        EXPECT_TRUE(rig.notifications.empty()) << row.name;
    }
}

// A norm of 4 would call for -12.04 dB on a new selection. On a restore the stored -6 dB must
// survive, with no change record and no report from the first block.
TEST(ConvolutionModule, RestoringKeepsTheStoredInputLevel)
{
    Rig rig;
    auto const loud = rig.write("loud.wav", {withNorm(4.0)});
    setParameterValue(*rig.module.settings()->inputLevel, DenormalisedValue<float>{-6.0f});
    rig.configure();
    ASSERT_TRUE(rig.change(direct(loud), true));
    EXPECT_TRUE(rig.sinks.changes.records.empty());
    EXPECT_TRUE(rig.sinks.errors.records.empty());
    EXPECT_EQ(rig.property().value.value, direct(loud));
    rig.runBlock();
    EXPECT_TRUE(rig.notifications.empty());
    EXPECT_EQ(rig.module.settings()->inputLevel->audioValue.load(), -6.0f);
}

// Follows one selection through configuration, a repeated configuration, a new block size and a
// repeated change, and notes at each step whether the processor object is replaced.
TEST(ConvolutionModule, ReplacesTheProcessorOnlyForNewSettingsOrResponses)
{
    Rig rig;
    auto const loud = rig.write("loud.wav", {withNorm(4.0), withNorm(1.0)});
    // The file is loaded even though there is no processor yet, so the later configuration can use
    // the slots as they are.
    ASSERT_TRUE(rig.change(direct(loud))); // not configured: no processor yet
    EXPECT_EQ(rig.module.getProcessor(), nullptr);
    EXPECT_EQ(rig.module.directSlot().status, Status::Ok);
    // Set after the selection, so the check below shows that building a processor from
    // configuration leaves the user's level alone although the file's norm is 4.
    setParameterValue(*rig.module.settings()->inputLevel, DenormalisedValue<float>{-3.0f});

    rig.configure(64);
    auto const first = rig.module.getProcessor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rig.processor().responses(), rig.module.matrix());
    // Identical settings must give back the same object.
    rig.configure(64);
    EXPECT_EQ(rig.module.getProcessor(), first);

    rig.configure(128);
    // A new block size needs a new processor, yet the response pointer is compared below to show
    // that the file was not loaded a second time.
    EXPECT_NE(rig.module.getProcessor(), first);
    EXPECT_EQ(rig.processor().processingSettings().blockSize, 128u);
    EXPECT_EQ(rig.processor().responses()[0], rig.module.directSlot().a); // the same loaded samples
    rig.runBlock();
    EXPECT_TRUE(rig.notifications.empty()); // gain 1.0: "Input Level" untouched
    EXPECT_EQ(rig.module.settings()->inputLevel->audioValue.load(), -3.0f);

    auto const beforeChange = rig.module.getProcessor();
    // Sending the very same text again still counts as a new selection and replaces the processor.
    ASSERT_TRUE(rig.change(direct(loud)));
    auto const afterChange = rig.module.getProcessor();
    EXPECT_NE(afterChange, beforeChange);
    rig.configure(128); // the engine's rebuild keeps the new processor
    EXPECT_EQ(rig.module.getProcessor(), afterChange);
}

// None of these files exists and the module is never configured, so the set comes from the
// selected URIs and not from what was loaded. A slot with an empty URI adds no entry.
TEST(ConvolutionModule, ListsTheSelectedFiles)
{
    struct Row {
        std::string text;
        std::set<std::string> uris;
    };
    Row const rows[] = {
        {direct(""), {}},
        {direct("user://x.wav"), {"user://x.wav"}},
        {stereo("user://l.wav", ""), {"user://l.wav"}},
        {stereo("user://l.wav", "factory://r.flac"), {"user://l.wav", "factory://r.flac"}},
    };
    for (auto const& row : rows) {
        Rig rig;
        ASSERT_TRUE(rig.change(row.text));
        ASSERT_NE(rig.module.getSampleSetInterface(), nullptr);
        EXPECT_EQ(rig.module.getSampleSetInterface()->getSampleSet(), row.uris) << row.text;
    }
}

// A selection is accepted even when a file cannot be loaded; one record
// names the URIs of the slots that failed, during restores too.
TEST(ConvolutionModule, ReportsResponsesThatFailToLoad)
{
    struct Row {
        char const* name;
        std::string text;
        std::vector<std::string> failed;
    };
    // Each failing row has a different cause: no such file, a path that climbs out of the root, or
    // an extension that is not supported. With two slots the failures are listed left before
    // right.
    Row const rows[] = {
        {"missing file", direct("user://missing.wav"), {"user://missing.wav"}},
        {"outside the root", direct("user://x/../../outside.wav"), {"user://x/../../outside.wav"}},
        {"unsupported extension", direct("user://good.aiff"), {"user://good.aiff"}},
        {"one of two", stereo("user://good.wav", "user://missing.flac"), {"user://missing.flac"}},
        {"both", stereo("user://gone.wav", "user://missing.flac"), {"user://gone.wav", "user://missing.flac"}},
        {"no file", direct(""), {}},
        {"loaded", direct("user://good.wav"), {}},
    };
    for (bool const restoring : {false, true}) {
        for (auto const& row : rows) {
            Rig rig;
            rig.write("good.wav", {withNorm(1.0)});
            // The copy has the same content as the loadable WAV, so the row fails for its
            // extension and not for unreadable data.
            fs::copy_file(rig.user / "good.wav", rig.user / "good.aiff");
            // Lands directly above the user root, just where the climbing URI leads. The file is
            // really there, so the refusal must come from leaving the root.
            rig.write("../outside.wav", {withNorm(1.0)});
            rig.configure();
            // Acceptance is checked before the errors: a missing file must not turn the text away.
            ASSERT_TRUE(rig.change(row.text, restoring)) << row.name;
            auto const errors = errorsOf<SamplesLoadError>(rig);
            // Equal counts mean that no record of another kind came along.
            EXPECT_EQ(rig.sinks.errors.records.size(), errors.size()) << row.name;
            if (row.failed.empty()) {
                EXPECT_TRUE(errors.empty()) << row.name;
                continue;
            }
            // One record covers both slots, even when both fail.
            ASSERT_EQ(errors.size(), 1u) << row.name;
            std::vector<std::string> paths;
            // The paths hold the URIs as they were written in the text, not the resolved places on
            // disk.
            for (auto const& p : errors[0]->samplePaths) {
                paths.push_back(p.string());
            }
            EXPECT_EQ(paths, row.failed) << row.name;
            // The text stays as it was given, so a missing file does not cost the user the
            // selection.
            EXPECT_EQ(rig.property().value.value, row.text) << row.name;
        }
    }
}

TEST(ConvolutionModule, RemapsAssetUrisThroughTheModuleGraph)
{
    // Places an unrelated property before the responses, so the remapper has to search by more
    // than position. Without a text the responses property is left out altogether.
    auto descriptorWith = [](std::optional<std::string> text) {
        ModuleInstanceDescriptor d;
        d.moduleID = std::string(ConvolutionModule::kindId);
        d.instanceID = "conv-1";
        d.properties.emplace_back(StringPropertyDescriptor{"Other", "Other", "x"});
        if (text) {
            d.properties.emplace_back(JSONPropertyDescriptor{"Responses", "Responses", *text});
        }
        return d;
    };
    ConvolutionModule::UriMap const map{{"user://old.wav", "user://new.wav"}, {"user://l.wav", "factory://l.wav"}};
    AssetUriRemappers const remappers{{}, &ConvolutionModule::remapAssetUris};

    struct Row {
        char const* name;
        std::string text;
        std::string written;
        std::set<std::string> assets;
    };
    // Remapping parses and rewrites the text, so a text without version and mode comes out in full
    // form. URIs absent from the map pass through unchanged.
    Row const rows[] = {
        {"mapped", direct("user://old.wav"), direct("user://new.wav"), {"user://new.wav"}},
        {"unmapped", direct("user://other.wav"), direct("user://other.wav"), {"user://other.wav"}},
        {"no version, no mode", R"({"responses":{"responseUri":"user://old.wav"}})", direct("user://new.wav"),
         {"user://new.wav"}},
        {"empty", direct(""), direct(""), {}},
        {"true stereo", stereo("user://l.wav", "user://r.wav"), stereo("factory://l.wav", "user://r.wav"),
         {"factory://l.wav", "user://r.wav"}},
    };
    for (auto const& row : rows) {
        std::vector<ModuleInstanceDescriptor> descriptors{descriptorWith(row.text)};
        // The descriptors are edited in place, and the return value has one entry for the remapped
        // instance.
        auto const devices = remapSampleUris(descriptors, map, remappers);
        ASSERT_EQ(devices.size(), 1u) << row.name;
        // The assets are the URIs after mapping: for true stereo the new left one and the
        // untouched right one.
        EXPECT_EQ(devices[0].assets, row.assets) << row.name;
        auto const& written = std::get<JSONPropertyDescriptor>(descriptors[0].properties[1]).value;
        EXPECT_EQ(written, row.written) << row.name;
        // The neighbouring property must not be touched.
        EXPECT_EQ(std::get<StringPropertyDescriptor>(descriptors[0].properties[0]).value, "x");
    }

    struct Failure {
        std::optional<std::string> text;
        char const* log;
        char const* error;
    };
    // A version that is too new gets the same message as broken JSON, since both fail in reading
    // the text.
    Failure const failures[] = {
        {std::nullopt, "ERROR: Unexpected : no responses property in descriptor of convolution instance 'conv-1'",
         "no responses property found"},
        {std::string("{not json"), "ERROR: Responses property of convolution instance 'conv-1' is not valid json",
         "responses property is not valid json"},
        {std::string(R"({"version":2,"responses":{"responseUri":"user://old.wav"}})"),
         "ERROR: Responses property of convolution instance 'conv-1' is not valid json",
         "responses property is not valid json"},
    };
    for (auto const& failure : failures) {
        auto descriptor = descriptorWith(failure.text);
        // A copy taken before the call, to show that a throw leaves no half-finished edit behind.
        auto const untouched = descriptor.properties;
        LogCapture log;
        try {
            ConvolutionModule::remapAssetUris(descriptor, map);
            // Reached just when nothing was thrown; the failure is recorded and the test goes on.
            ADD_FAILURE() << failure.error;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), failure.error);
        }
        EXPECT_NE(log.text().find(failure.log), std::string::npos) << log.text();
        EXPECT_EQ(descriptor.properties, untouched);
        // Through the module graph the same failure must not escape as an exception: the instance
        // is missing from the result and keeps its properties.
        std::vector<ModuleInstanceDescriptor> descriptors{descriptor};
        EXPECT_TRUE(remapSampleUris(descriptors, map, remappers).empty());
        EXPECT_EQ(descriptors[0].properties, untouched);
    }
}

// Pins what stored projects depend on: the ID, the version, the property's name and default text,
// and the names, IDs and ranges of the parameters in order.
TEST(ConvolutionModule, IsRegisteredWithItsIdentity)
{
    auto const module = ModuleKindRegistry::createModuleForUUID("AudioEffect/Convolution", std::nullopt);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->moduleName(), "Convolution");
    EXPECT_EQ(module->version(), 1u);
    EXPECT_EQ(module->moduleCategory(), ModuleCategory::AudioEffect);
    // Asking for a version the kind does not have gives no module, not the nearest one.
    EXPECT_EQ(ModuleKindRegistry::createModuleForUUID("AudioEffect/Convolution", ModuleVersionTag{2}), nullptr);
    auto const& properties = module->getProperties();
    ASSERT_EQ(properties.size(), 1u);
    auto const& responses = static_cast<JSONProperty const&>(*properties[0]);
    EXPECT_EQ(responses.name, "Responses");
    EXPECT_EQ(responses.value.value, R"({"version":1,"responses":{"mode":"direct","responseUri":""}})");
    // A new module has no processor before configuration, but its sample set can already be asked
    // for.
    EXPECT_EQ(module->getProcessor(), nullptr);
    EXPECT_NE(module->getSampleSetInterface(), nullptr);

    struct Row {
        char const* name;
        char const* id;
        float min, max, value;
        char const* unit;
        char const* display;
    };
    Row const rows[] = {
        {"Input Level", "IG1", -72.0f, 18.0f, 0.0f, "dB", "+0.0"},
        {"Input Width", "ISW1", 0.0f, 100.0f, 100.0f, "%", "100"},
        {"Mix", "MIX1", 0.0f, 100.0f, 30.0f, "%", "30"},
        {"Output Level", "OG1", -72.0f, 18.0f, 0.0f, "dB", "+0.0"},
    };
    auto const& parameters = module->getParameters();
    // Fatal on failure, because the loop below indexes four parameters.
    ASSERT_EQ(parameters.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        auto const& p = static_cast<FloatParameter const&>(*parameters[i]);
        EXPECT_EQ(p.name, rows[i].name);
        EXPECT_EQ(p.id, rows[i].id);
        EXPECT_EQ(p.scaler.range().min, rows[i].min);
        EXPECT_EQ(p.scaler.range().max, rows[i].max);
        EXPECT_EQ(parameterDisplayValue(p), rows[i].display) << rows[i].name;
    }
    auto const& level = static_cast<FloatParameter const&>(*parameters[0]);
    // The scale is not linear in dB: the middle of -72 to +18 would be -27, while half travel
    // gives about -32.1.
    EXPECT_NEAR(level.scaler.denormalise(NormalisedValue{0.5f}).value, -32.129f, 1e-3);
}

} // namespace
} // namespace Vesk::Engine::Testing
