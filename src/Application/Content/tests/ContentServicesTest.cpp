/*
 * Exercises release, remapping, metadata edits and URI collection on real files in a temporary
 * folder, signed with test keys. The fixture writes containers and patches, the service under test
 * rewrites them through TestIO, and the tests read the files back to compare fields, raw bytes and
 * the key id in the signed header. TestIO can make a read or the write fail, which lets the
 * refusal tests check that files stay unchanged. Captured log text is compared as well.
 */
#include "Application/FactoryRelease.h"
#include "Application/MetadataService.h"
#include "Application/ProjectFilepaths.h"
#include "Application/SampleUris.h"
#include "Application/SoftwareInfo.h"

#include "Persistency/Testing/ContainerFixture.h"
#include "Persistency/Testing/KeyFixture.h"
#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Persistency/SignedContent.h"

#include <fstream>
#include <set>
#include <sstream>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace
{
namespace fs = boost::filesystem;
namespace Instrument = Vesk::Persistency::Instrument;
namespace Patch = Vesk::Persistency::Patch;
namespace ModulePreset = Vesk::Persistency::ModulePreset;
namespace Keys = Vesk::Persistency::Keys;
using namespace Vesk::Application;

// Binary mode keeps the bytes exact, so two results can be compared to prove that a file was not
// rewritten.
std::string read(const fs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Catches E alone, so an exception of another type escapes and fails the test. The fixed text
// returned without an exception makes a missing throw show up as a plain mismatch.
template <typename E = std::exception>
std::string failure(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        return e.what();
    }
    return "<no error>";
}

// The real file system, with a stream or the write made to fail and the
// operations counted.
class TestIO final : public IOInterface
{
public:
    bool createDirectory(const path& p) override { return real.createDirectory(p); }
    bool createDirectories(const path& p) override { return real.createDirectories(p); }
    bool directoryExists(const path& p) override
    {
        ++calls;
        return real.directoryExists(p);
    }
    bool fileExists(const path& p) override
    {
        ++calls;
        return real.fileExists(p);
    }
    std::vector<path> enumerateFilesWithExtension(const path& folder, std::string_view extension) override
    {
        return real.enumerateFilesWithExtension(folder, extension);
    }
    std::unique_ptr<std::istream> openFileRead(const path& p) override
    {
        ++calls;
        // An empty nullStreamFor equals no path the tests open, so clearing it turns the fault
        // off.
        return p == nullStreamFor ? nullptr : real.openFileRead(p);
    }
    bool writeMultipleFiles(const FileList& files) override
    {
        ++calls;
        // The flag short-circuits, so the real write is not reached and the files keep their
        // content.
        return !failWrites && real.writeMultipleFiles(files);
    }
    bool isOnLocalDrive(const path& p) override { return real.isOnLocalDrive(p); }

    IOImplementation real;
    path nullStreamFor;
    bool failWrites = false;
    // Covers existence queries, opened files and writes. Creating folders, enumerating and the
    // drive check are not counted.
    int calls = 0;
};

// Test-owned remapping operations for the two asset-owning kinds: their URIs
// sit in a string property "uris", separated by commas.
std::set<std::string> remapUriProperty(Vesk::Engine::ModuleInstanceDescriptor& instance, const UriMap& map)
{
    std::set<std::string> used;
    // Other properties, and string properties with another id, pass through untouched.
    for (auto& property : instance.properties)
        if (auto* text = std::get_if<Vesk::Engine::StringPropertyDescriptor>(&property); text && text->propertyID == "uris")
        {
            std::vector<std::string> uris;
            boost::algorithm::split(uris, text->value, [](char c) { return c == ','; });
            std::string rewritten;
            for (auto& uri : uris)
            {
                if (const auto found = map.find(uri); found != map.end())
                    uri = found->second;
                // Inserted after the replacement, so the set holds the new URIs along with those
                // the map does not know. With a map for x.wav alone, "x.wav,keep.wav" yields the
                // new name and keep.wav.
                used.insert(uri);
                // The comma is left out while the text is still empty, which keeps the list free
                // of a leading separator.
                rewritten += (rewritten.empty() ? "" : ",") + uri;
            }
            text->value = rewritten;
        }
    return used;
}
// Both slots take the same function, because the sampler and the convolution fixtures keep their
// URIs in the same property.
const Vesk::Engine::AssetUriRemappers fixtureRemappers{remapUriProperty, remapUriProperty};

Vesk::Engine::ModuleInstanceDescriptor assetInstance(const char* kind, const char* id, const char* uris)
{
    Vesk::Engine::ModuleInstanceDescriptor instance;
    instance.moduleID = kind;
    instance.instanceID = id;
    instance.moduleName = kind;
    instance.moduleVersion = 1;
    // The id "uris" is what remapUriProperty looks for; under another id the remap would find
    // nothing to change.
    instance.properties.emplace_back(Vesk::Engine::StringPropertyDescriptor{"uris", "URIs", uris});
    return instance;
}

std::vector<Vesk::Engine::ModuleInstanceDescriptor> fixtureInstances()
{
    // keep.wav appears in none of the URI maps below, so it shows what happens to an unmapped
    // asset.
    return {assetInstance("Instrument/ScriptableSampler", "s1", "user://a/x.wav,user://a/keep.wav"),
            assetInstance("AudioEffect/Convolution", "c1", "user://a/ir.wav")};
}

std::vector<Vesk::Persistency::StateElement> fullArchive(bool withHostAutomation)
{
    Vesk::Persistency::SavedGridState grid;
    grid.vertices.push_back({"s1", std::nullopt});
    grid.vertices.push_back({"c1", std::nullopt});
    grid.edges.audio.emplace_back("s1", "c1", "AO1", "AI1");
    // Version and build differ from those of the running software, which lets a later test see
    // that the archive header was replaced.
    auto archive = Vesk::Persistency::V1::archive(grid, fixtureInstances(), {}, {}, {}, {"0.0.1.0", "old build"});
    // Relies on host automation being the last element; dropping it leaves five of six.
    if (!withHostAutomation)
        archive.pop_back();
    return archive;
}

class ContentServices : public PersistencyTesting::SuiteWithTestKeys
{
protected:
    // Files signed with the test keys are read back below, and that needs the matching
    // verification keys in place.
    void SetUp() override { Keys::installVerificationKeys(keys->table()); }

    // Signed with the factory keys of the full set, or with the user keys.
    void writeInstrument(const fs::path& root, bool factory, std::vector<Vesk::Persistency::StateElement> archive)
    {
        // Creates the patches folder too, so this must run before writePatch.
        fs::create_directories(root / "patches");
        Instrument::Container container;
        container.archive = std::move(archive);
        container.performanceUI = boost::json::parse(R"({"view":"old"})");
        container.metadata = PersistencyTesting::instrumentMetadata(factory);
        // stale.wav belongs to no instance of the archive. If it survives a rewrite, the manifest
        // was copied and not rebuilt.
        container.manifest.devices.emplace_back("s1", "Instrument/ScriptableSampler", std::nullopt,
                                                std::set<std::string>{"user://a/stale.wav"});
        std::ofstream out((root / "instrumentContainer.json").string(), std::ios::binary);
        Instrument::Writer::writeContainer(out, container, factory ? keys->keySet() : "");
    }
    void writePatch(const fs::path& root, const std::string& id, const char* uris)
    {
        std::ofstream out((root / "patches" / (id + ".json")).string(), std::ios::binary);
        Vesk::Persistency::Manifest::Manifest manifest;
        manifest.devices.emplace_back("s1", "Instrument/ScriptableSampler", std::nullopt,
                                      std::set<std::string>{std::string(uris)});
        // Patches start out as signed user content, so a factory mark found later must come from
        // the release.
        Patch::Writer::writePatch(out, PersistencyTesting::patchMetadata(false),
                                  {assetInstance("Instrument/ScriptableSampler", "s1", uris)}, manifest,
                                  PersistencyTesting::softwareVersion(), "");
    }
    static void tamper(const fs::path& p)
    {
        auto text = read(p);
        // Flips the lowest bit of the last byte but one. The length stays the same while the
        // signature stops matching.
        text[text.size() - 2] ^= 1;
        std::ofstream(p.string(), std::ios::binary) << text;
    }
    Instrument::Container readContainer(const fs::path& root)
    {
        std::ifstream in((root / "instrumentContainer.json").string(), std::ios::binary);
        // The reader verifies the signature, so a container that comes back at all was signed with
        // a known key.
        return Instrument::Reader::readContainer(in);
    }
    std::optional<Patch::Patch> readPatch(const fs::path& root, const std::string& id)
    {
        std::ifstream in((root / "patches" / (id + ".json")).string(), std::ios::binary);
        return Patch::Reader::readPatch(in);
    }
    // The "kid" of a signed file's protected header, decoded by python.
    static std::string kidOf(const fs::path& p)
    {
        // The header is the part before "..", in base64url without padding; the expression adds it
        // back, for example two "=" for a length of 22. The path is put in single quotes for the
        // shell and so must not contain one.
        const std::string command = "/usr/bin/python3 -c \"import base64,json,sys; h=open(sys.argv[1]).read().split('..')[0]; "
                                    "print(json.loads(base64.urlsafe_b64decode(h+'='*(-len(h)%4)))['kid'])\" '" +
                                    p.string() + "'";
        // The deleter closes the pipe on each way out of the function.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        char buffer[256] = {};
        const auto n = std::fread(buffer, 1, sizeof buffer - 1, pipe.get());
        // Cuts off the newline that print adds. No output gives an empty id, which then fails the
        // comparison.
        return std::string(buffer, n > 0 ? n - 1 : 0);
    }

    // Must stay ahead of `root`, which is built from its path; members are initialised in the
    // order of declaration.
    Morvel::Testing::TemporaryDirectory scratch;
    // The folder itself is not created here, so a test can start with a missing instrument root.
    fs::path root{(fs::path(scratch.path().string()) / "instrument")};
    TestIO io;
};

TEST_F(ContentServices, MetadataEditChangesExactlyOneFieldAndMakesUserContent)
{
    // Begins with factory content so that the switch to the user key is visible afterwards.
    writeInstrument(root, true, fullArchive(true));
    std::ofstream((root / "instrument.json").string()) << "{}"; // a legacy marker beside the container is ignored
    const auto before = readContainer(root);

    MetadataService::updateInstrumentMetadata(io, root, "subtitle", "");
    const auto after = readContainer(root);
    // Comparing the whole metadata object, with the two expected changes applied, also catches an
    // edit that spills into another field.
    auto expected = before.metadata;
    expected.subtitle = "";
    expected.isFactory = false; // signed with the user key now
    EXPECT_EQ(after.metadata, expected);
    // Empty text has to remain a present value and not turn into an absent field.
    EXPECT_TRUE(after.metadata.subtitle.has_value());
    EXPECT_EQ(boost::json::serialize(after.performanceUI), boost::json::serialize(before.performanceUI));
    EXPECT_EQ(after.archive.size(), before.archive.size());
    EXPECT_EQ(after.manifest.devices.size(), before.manifest.devices.size());
    EXPECT_EQ(kidOf(root / "instrumentContainer.json"), Keys::instrumentUserKeyId);

    // A second edit starts from the container the first one wrote, so that result must itself be
    // readable and editable.
    MetadataService::updateInstrumentMetadata(io, root, "instrumentName", "Grand");
    EXPECT_EQ(readContainer(root).metadata.name, "Grand");
    std::set<std::string> names;
    for (fs::directory_iterator it(root), end; it != end; ++it)
        names.insert(it->path().filename().string());
    // An exact listing shows that the write left no temporary or backup file behind.
    EXPECT_EQ(names, (std::set<std::string>{"instrument.json", "instrumentContainer.json", "patches"}));
}

TEST_F(ContentServices, MetadataEditRefusals)
{
    Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
    // The default key is a valid one, so the refusals that use it depend on the state of the files
    // alone.
    const auto edit = [&](const fs::path& at, const char* key = "description") {
        return failure([&] { MetadataService::updateInstrumentMetadata(io, at, key, "text"); });
    };
    EXPECT_EQ(edit(root, "Description"), "Key must be one of {description, subtitle, instrumentName}");
    EXPECT_EQ(io.calls, 0) << "nothing is read for a bad key";
    // From here each step adds one thing to reach the next check: no root, an empty root, then a
    // root with just the legacy file.
    EXPECT_EQ(edit(root), "instrument root does not exist!");
    fs::create_directories(root);
    EXPECT_EQ(edit(root), "file does not exist");
    std::ofstream((root / "instrument.json").string()) << "{}";
    EXPECT_EQ(edit(root), "instrument is in legacy format; re-save to upgrade!");

    // The legacy file is still there; with a container beside it the edit gets as far as opening
    // the stream.
    writeInstrument(root, false, fullArchive(true));
    io.nullStreamFor = root / "instrumentContainer.json";
    EXPECT_EQ(edit(root), "Can't open container file");
    EXPECT_EQ(log.count("Unable to open instrument container '" + (root / "instrumentContainer.json").string() +
                        "' for description text update: stream is null"),
              1u);
    io.nullStreamFor.clear();

    io.failWrites = true;
    // Taken before the tampering, so that the last line of the test can prove that tamper really
    // changed the file.
    const auto bytes = read(root / "instrumentContainer.json");
    EXPECT_EQ(edit(root), "Error writing instrument container!");
    EXPECT_EQ(log.count("Error while writing updated instrument container at '"), 1u);
    io.failWrites = false;

    tamper(root / "instrumentContainer.json");
    const auto tampered = read(root / "instrumentContainer.json");
    // The signature is verified while reading, which is why the tampered file must still be byte
    // for byte the same afterwards.
    EXPECT_THROW(MetadataService::updateInstrumentMetadata(io, root, "description", "x"),
                 Vesk::Persistency::SignedContent::InvalidSignatureException);
    EXPECT_EQ(read(root / "instrumentContainer.json"), tampered);
    EXPECT_NE(bytes, tampered);
}

TEST_F(ContentServices, SampleUrisOfTheContainerAndTheReadablePatches)
{
    writeInstrument(root, false, fullArchive(true));
    writePatch(root, "good", "user://a/patch.wav");
    // Repeats the URI of the container's own manifest, so the result must hold it just once.
    writePatch(root, "same", "user://a/stale.wav");
    writePatch(root, "tampered", "user://a/never.wav");
    tamper(root / "patches/tampered.json");
    // The ids stand for a readable patch, a missing file, a broken signature, a repeated URI and
    // an invalid id. x.wav, keep.wav and ir.wav are absent from the result because URIs come from
    // the manifests, not from the archived instances.
    EXPECT_EQ(collectSampleUris(root, {"good", "missing", "tampered", "same", "../escape"}, io),
              (std::set<std::string>{"user://a/patch.wav", "user://a/stale.wav"}));

    Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
    // A missing container throws, where a missing patch is passed over.
    EXPECT_EQ(failure<std::runtime_error>([&] { collectSampleUris(root / "nothing", {}, io); }), "no such file!");
    EXPECT_EQ(log.count("Cant open instrument container: file does not exist: '"), 1u);
    io.nullStreamFor = root / "instrumentContainer.json";
    EXPECT_EQ(failure<std::runtime_error>([&] { collectSampleUris(root, {}, io); }), "stream is null");
}

TEST_F(ContentServices, ReleaseAndRemapRewriteTheInstrumentAndItsListedPatches)
{
    // x.wav and ir.wav occur in the instrument's instances and p.wav in the patches, so both kinds
    // of file have something to replace.
    const UriMap uris{{"user://a/x.wav", "factory://db/x.wav"}, {"user://a/ir.wav", "factory://db/ir.wav"},
                      {"user://a/p.wav", "factory://db/p.wav"}};
    for (const bool release : {true, false})
    {
        fs::remove_all(root);
        // The instrument starts with the opposite factory mark, so the mark has to flip in both
        // rounds. The archive comes without host automation.
        writeInstrument(root, !release, fullArchive(false));
        writePatch(root, "one", "user://a/p.wav");
        writePatch(root, "unlisted", "user://a/p.wav");
        // The raw bytes are kept because even a harmless rewrite of an unlisted patch would be an
        // error.
        const auto unlisted = read(root / "patches/unlisted.json");
        const auto before = readContainer(root);

        if (release)
            releaseFactoryInstrument(root, {"one"}, uris, io, std::string(keys->keySet()),
                                     boost::json::object{{"view", "new"}}, "lineage-9", 12, fixtureRemappers);
        else
            remapAssetUris(root, {"one"}, uris, io, fixtureRemappers);

        const auto after = readContainer(root);
        EXPECT_EQ(after.metadata.isFactory, release);
        // A release takes the given lineage and revision, while a remap must keep the stored ones.
        EXPECT_EQ(after.metadata.lineageID, release ? "lineage-9" : *before.metadata.lineageID);
        EXPECT_EQ(after.metadata.revision, release ? 12 : *before.metadata.revision);
        const auto version = SoftwareInfo::version();
        EXPECT_EQ(after.metadata.minRequiredAppVersion,
                  release ? std::optional<std::string>(version.substr(0, version.rfind('.')))
                          : before.metadata.minRequiredAppVersion);
        EXPECT_EQ(boost::json::serialize(after.performanceUI),
                  release ? R"({"view":"new"})" : boost::json::serialize(before.performanceUI));
        EXPECT_EQ(after.metadata.name, before.metadata.name);
        // The key id tells which key signed the file, independently of the mark in the metadata.
        EXPECT_EQ(kidOf(root / "instrumentContainer.json"),
                  release ? Keys::instrumentFactoryKeyId : Keys::instrumentUserKeyId);

        // The manifest is rebuilt from the rewritten instances; an unlisted URI stays.
        ASSERT_EQ(after.manifest.devices.size(), 2u);
        EXPECT_EQ(after.manifest.devices[0].assets,
                  (std::set<std::string>{"factory://db/x.wav", "user://a/keep.wav"}));
        EXPECT_EQ(after.manifest.devices[1].assets, (std::set<std::string>{"factory://db/ir.wav"}));
        // The archive carries the running software and an empty host mapping.
        const auto header = Vesk::Persistency::Chunks::ArchiveHeader::parse(after.archive.front());
        EXPECT_EQ(header.softwareVersion, SoftwareInfo::version());
        EXPECT_EQ(header.softwareBuild, SoftwareInfo::build());
        // Five elements went in; the sixth is the default host automation chunk added by the
        // rewrite.
        EXPECT_EQ(after.archive.size(), 6u);

        const auto patch = readPatch(root, "one");
        ASSERT_TRUE(patch);
        EXPECT_EQ(std::get<0>(*patch).isFactory, release);
        EXPECT_EQ(std::get<2>(*patch).devices.at(0).assets, (std::set<std::string>{"factory://db/p.wav"}));
        EXPECT_EQ(kidOf(root / "patches/one.json"), release ? Keys::patchFactoryKeyId : Keys::patchUserKeyId);
        EXPECT_EQ(read(root / "patches/unlisted.json"), unlisted);
    }
}

TEST_F(ContentServices, ReleaseRefusals)
{
    Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
    const UriMap uris{{"user://a/x.wav", "factory://db/x.wav"}};
    // Maps each regular file to its bytes, so added, removed and changed files all make two
    // snapshots differ.
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
            if (fs::is_regular_file(it->status()))
                files[it->path().string()] = read(it->path());
        return files;
    };
    const auto release = [&](std::vector<std::string> patches, std::string_view keySet) {
        return failure([&] {
            releaseFactoryInstrument(root, patches, uris, io, std::string(keySet), {}, "l", 1, fixtureRemappers);
        });
    };

    // The root does not exist yet, so reading the container is the first step to fail.
    EXPECT_EQ(release({}, keys->keySet()), "no such file!");
    writeInstrument(root, false, fullArchive(true));
    writePatch(root, "one", "user://a/p.wav");
    writePatch(root, "two", "user://a/p.wav");
    const auto untouched = snapshot();

    // Calls the inner function directly, since releaseFactoryInstrument has no way to leave out
    // the revision.
    EXPECT_EQ(failure([&] {
                  rewriteInstrumentFiles(root, {}, uris, io, std::string(keys->keySet()), std::nullopt, "l", std::nullopt,
                                         true, fixtureRemappers);
              }),
              "lineageID and instrument version must be present when releasing factory instruments!");
    EXPECT_EQ(snapshot(), untouched);

    // A key set without the patch key: nothing changes.
    const auto table = Keys::generateKeyDeployment(std::vector<std::string_view>{Keys::instrumentFactoryKeyId});
    // This set can sign the container but not the patch, so the container must stay unchanged
    // along with it.
    EXPECT_EQ(release({"one"}, table.signingKeySet.view()), "error updating patches");
    EXPECT_EQ(snapshot(), untouched);
    EXPECT_EQ(log.count("Error while updating patch files! Rolling back!"), 1u);
    // Unusable key text is noticed when the files are written, hence the same message as for a
    // missing key.
    EXPECT_EQ(release({"one"}, "not a key set"), "error updating patches");
    EXPECT_EQ(snapshot(), untouched);

    tamper(root / "patches/two.json");
    const auto withTampered = snapshot();
    // "one" is readable and listed first, yet must not be rewritten, as reading is completed
    // before writing begins.
    EXPECT_EQ(release({"one", "two"}, keys->keySet()), "can't read patch two");
    EXPECT_EQ(snapshot(), withTampered);

    // A listed patch without a file: the others are rewritten, then the check fails.
    EXPECT_EQ(release({"one", "absent"}, keys->keySet()), "can't find expected patch file absent");
    // Both files already carry the factory mark, which shows that the exception came after the
    // write and did not undo it.
    EXPECT_TRUE(readContainer(root).metadata.isFactory);
    EXPECT_TRUE(std::get<0>(*readPatch(root, "one")).isFactory);

    // No key material in any log line.
    const auto text = log.text();
    const auto keySet = boost::json::parse(keys->keySet());
    // Looks for the first 24 characters of each key's "d" member, so a value that was cut short in
    // the log is found as well.
    for (const auto& key : keySet.as_array())
        EXPECT_EQ(text.find(std::string(key.as_object().at("d").as_string()).substr(0, 24)), std::string::npos);

    // An archive without its grid is refused before anything is written.
    fs::remove_all(root);
    auto archive = fullArchive(true);
    // Element 0 is the header and element 1 the grid, so the archive still parses but yields no
    // grid.
    archive.erase(archive.begin() + 1);
    writeInstrument(root, false, archive);
    const auto noGrid = snapshot();
    EXPECT_EQ(release({}, keys->keySet()), "instrument archive lacks grid or instances");
    EXPECT_EQ(snapshot(), noGrid);
}

TEST_F(ContentServices, PresetReleaseIsAllOrNothing)
{
    fs::create_directories(root);
    // Writes a preset signed with the factory or the user key and returns its path, so the list
    // below can be built in place.
    const auto writePreset = [&](const std::string& name, std::vector<std::string> assets, bool factory) {
        std::ofstream out((root / name).string(), std::ios::binary);
        ModulePreset::Writer::writePresetContainer(out, PersistencyTesting::gainPreset(),
                                                   PersistencyTesting::presetMetadata(factory),
                                                   std::set<std::string>(assets.begin(), assets.end()),
                                                   PersistencyTesting::gainModule(), factory ? keys->keySet() : "");
        return root / name;
    };
    // The second preset is factory content already and must be releasable again. The third has its
    // user URI in the middle of a text, which a test of the prefix alone would miss.
    const std::vector<fs::path> presets{writePreset("a.mvpst", {"factory://db/z.wav", "factory://db/a.wav"}, false),
                                        writePreset("b.mvpst", {}, true),
                                        writePreset("c.mvpst", {"factory://db/x.wav", "see user://u/x.wav"}, false)};
    const auto contents = [&] {
        std::vector<std::string> texts;
        for (const auto& p : presets)
            texts.push_back(read(p));
        return texts;
    };
    const auto before = contents();
    Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;

    // An empty batch has nothing to check or write and counts as success.
    EXPECT_NO_THROW(releaseFactoryPresets({}, keys->keySet(), io));
    // The offending preset comes last, so unchanged files prove that the first two were not
    // written before it was examined.
    EXPECT_EQ(failure<std::invalid_argument>([&] { releaseFactoryPresets(presets, keys->keySet(), io); }),
              "unable to release preset '" + presets[2].string() + "' : found user assets!");
    EXPECT_EQ(log.count("can not release preset p-1 because it contains user assets"), 1u);
    EXPECT_EQ(contents(), before);

    const std::vector<fs::path> releasable{presets[0], presets[1]};
    // Holds a patch key but no preset key, so signing fails during the write and not before it.
    const auto noPresetKey = Keys::generateKeyDeployment(std::vector<std::string_view>{Keys::patchFactoryKeyId});
    EXPECT_EQ(failure([&] { releaseFactoryPresets(releasable, noPresetKey.signingKeySet.view(), io); }),
              "releasing presets failed");
    EXPECT_EQ(log.count("releasing preset files failed, rolling back"), 1u);
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(failure([&] { releaseFactoryPresets({root / "none.mvpst"}, keys->keySet(), io); }),
              "preset file " + (root / "none.mvpst").string() + " does not exist");
    // The file exists, so the run gets past the existence check and fails on opening the stream.
    io.nullStreamFor = presets[0];
    EXPECT_EQ(failure([&] { releaseFactoryPresets(releasable, keys->keySet(), io); }),
              "can't open preset " + presets[0].string());
    io.nullStreamFor.clear();

    releaseFactoryPresets(releasable, keys->keySet(), io);
    for (const auto& p : releasable)
    {
        std::ifstream in(p.string(), std::ios::binary);
        const auto preset = ModulePreset::Reader::readPresetContainer(in); // a factory mark needs the factory key
        EXPECT_TRUE(preset.metadata.isFactory);
        auto expected = PersistencyTesting::presetMetadata(true);
        // Equality with the fixture metadata shows that the factory mark is the one field the
        // release changed.
        EXPECT_EQ(preset.metadata, expected);
        // The first preset was given z.wav before a.wav, so it is the one that puts the order to
        // the test.
        EXPECT_TRUE(std::is_sorted(preset.assets.begin(), preset.assets.end()));
        EXPECT_EQ(preset.module.moduleID, "gain");
        EXPECT_EQ(kidOf(p), Keys::presetFactoryKeyId);
    }
}
} // namespace
