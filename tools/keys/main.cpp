// Writes a development key deployment: a fresh signing key set for the user
// key ids (mode 0600) and the matching verification key table. An existing
// deployment is never overwritten.
//
//   morvel_keys [--signing-keys FILE] [--verification-keys FILE]
//
// Defaults: $XDG_CONFIG_HOME/MORVEL/signing-keys.json and
// $XDG_DATA_HOME/MORVEL/verification-keys.json (~/.config, ~/.local/share).
// Exit status 0 when a deployment was written or both files already exist,
// 1 on any failure (one of the two files alone included), 2 on bad usage.

#include "Persistency/Keys.h"

#include <boost/filesystem/operations.hpp>

#include <exception>
#include <iostream>
#include <string_view>

int main(int argc, char** argv)
{
    namespace Keys = Vesk::Persistency::Keys;
    namespace fs = boost::filesystem;
    try
    {
        fs::path signing;
        fs::path verification;
        for (int i = 1; i < argc; ++i)
        {
            const std::string_view option = argv[i];
            if (i + 1 < argc && option == "--signing-keys")
                signing = argv[++i];
            else if (i + 1 < argc && option == "--verification-keys")
                verification = argv[++i];
            else
            {
                std::cerr << "usage: morvel_keys [--signing-keys FILE] [--verification-keys FILE]\n";
                return 2;
            }
        }
        if (signing.empty())
            signing = Keys::userSigningKeyFile();
        if (verification.empty())
            verification = Keys::userVerificationKeyFile();

        boost::system::error_code error;
        if (fs::exists(fs::symlink_status(signing, error)) && fs::exists(fs::symlink_status(verification, error)))
        {
            std::cout << "A key deployment exists already; nothing written.\n";
            return 0;
        }
        Keys::writeDevelopmentDeployment(signing, verification);
        std::cout << "Wrote signing keys to " << signing.string() << "\nWrote verification keys to "
                  << verification.string() << "\n";
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "morvel_keys: " << failure.what() << "\n";
        return 1;
    }
}
