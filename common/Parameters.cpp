/*
 * Fills a program's option variables from one configuration source and the command line, and
 * prints them back. Parse first lets the derived class register its options, then settles the data
 * path, because a configuration file named without a folder is looked up there, and then reads the
 * file before the command line so that the latter wins. Problems met while reading are gathered as
 * bits in parseStatus and as text in errorText and infoText, and parsing goes on past them.
 * GetValueStrings and WriteParams later read the bound variables through the pointers and printers
 * kept at registration.
 */
#include "common/Parameters.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace boost::filesystem {
// The options library finds this overload through the path* argument, which is why it lives in the
// namespace of path. The last parameter is an int because the library passes a plain 0, which fits
// int better than the long of its general template.
void validate(boost::any& value, const std::vector<std::string>& texts, path*, int) {
    // Throws when the option already has a value, so a path given twice in one source is an error
    // and not a silent choice.
    po::validators::check_first_occurrence(value);
    value = boost::any(path(po::validators::get_single_string(texts)));
}
}  // namespace boost::filesystem

namespace Common {

// The link must still lead to a file: once the running program's file has been deleted, canonical
// throws, which Parse turns into ProcessingError.
fs::path GetExecutablePath() { return fs::canonical(fs::read_symlink("/proc/self/exe"), fs::current_path()); }

fs::path DefaultDataPath(const fs::path& executable, const std::string& subFolder) {
    // An install keeps its data where the file-system layout puts a
    // package's read-only data; the build tree keeps it beside its programs.
    const fs::path prefix = executable.parent_path().parent_path();
    // For "/opt/q/bin/prog" the prefix is "/opt/q", so the candidates are "/opt/q/share/quarro"
    // and "/opt/q/data".
    fs::path result = prefix / "share" / "quarro";
    boost::system::error_code error;
    if (!fs::is_directory(result, error)) {
        result = prefix / "data";
    }
    if (!subFolder.empty()) {
        result /= subFolder;
    }
    return result;
}

namespace {

// "run.cfg" has no folder part, but "./run.cfg" has the parent ".", so writing "./" keeps a file
// relative to the current folder instead of the data path.
bool HasNoFolderPart(const std::string& name) { return fs::path(name).parent_path().empty(); }

// Whether the command line holds the option by one of its names ("--key",
// "--key=...", "-k", "-k..."), whatever its value.
bool NamedOnCommandLine(const po::options_description& options, int argc, const char* const* argv,
                        const std::string& key) {
    const po::option_description* described = options.find_nothrow(key, false);
    if (described == nullptr) {
        return false;
    }
    // Gives "-k" when the option has a short name and falls back to the long name otherwise, hence
    // the check of the shape that follows.
    const std::string shortName =
        described->canonical_display_name(po::command_line_style::allow_dash_for_short);
    const bool hasShort = shortName.size() == 2 && shortName[0] == '-' && shortName[1] != '-';
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string arg = argv[i];
        // The "=" belongs to the prefix: without it "--threads_max=4" would count as naming
        // "threads".
        if (arg == "--" + key || arg.rfind("--" + key + "=", 0) == 0 ||
            (hasShort && arg.rfind(shortName, 0) == 0)) {
            return true;
        }
    }
    return false;
}

// The value of the first occurrence of the option `key` (short name `shortName`)
// on the command line, in every form the options library accepts. The
// library itself reads the arguments; when it cannot (a broken command line,
// reported later by Parse), the separate and joined forms are scanned by hand.
std::optional<std::string> ScanCommandLine(const po::options_description& options, int argc,
                                           const char* const* argv, const std::string& key, char shortName) {
    if (argc <= 1 || argv == nullptr) {
        return std::nullopt;
    }
    try {
        // This step splits the arguments but converts no values, so a bad number in another option
        // does not stop the search. Unknown options are let through for the same reason; Parse
        // reports them later.
        const po::parsed_options parsed =
            po::command_line_parser(argc, argv).options(options).allow_unregistered().run();
        for (const auto& option : parsed.options) {
            if (!option.unregistered && option.string_key == key && !option.value.empty()) {
                return option.value.front();
            }
        }
        // The library could read the whole line, so the option is absent; the hand scan is for a
        // line it refused.
        return std::nullopt;
    } catch (const std::exception&) {
        // fall through to the plain scan
    }
    const std::string longForm = "--" + key;
    const std::string shortForm = std::string("-") + shortName;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            break;
        }
        const std::string arg = argv[i];
        if (arg == longForm || arg == shortForm) {
            // The separate form takes the next argument whatever it looks like; a name at the end
            // of the line has no value to give.
            if (i + 1 < argc && argv[i + 1] != nullptr) {
                return std::string(argv[i + 1]);
            }
            return std::nullopt;
        }
        if (arg.rfind(longForm + "=", 0) == 0) {
            return arg.substr(longForm.size() + 1);
        }
        // "-dout" gives "out". The length test leaves a bare "-d" to the separate form above.
        if (arg.size() > 2 && arg.rfind(shortForm, 0) == 0) {
            return arg.substr(2);
        }
    }
    return std::nullopt;
}

// Opens an existing configuration file into `file`; null, with the error
// noted, when it cannot be read. Only a regular file is read: a device or a
// pipe (/dev/zero) would be read without end.
std::istream* OpenConfigFile(const std::string& name, std::ifstream& file, std::string& errorText,
                             std::uint32_t& status) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(name, ec)) {
        errorText += "Error reading config file: '" + name + "': it is not a regular file.\n";
        status |= Parameters::ConfigReadError;
        return nullptr;
    }
    file.open(name);
    if (!file.is_open()) {
        errorText += "Error reading config file: '" + name + "': " + std::strerror(errno) + ".\n";
        status |= Parameters::ConfigReadError;
        return nullptr;
    }
    // Points into the caller's stream, so it is valid only as long as that object lives.
    return &file;
}

}  // namespace

Parameters::Parameters()
    : cmdLineOptions("Command line parameters"),
      configFileOptions("Configuration file parameters."),
      parseStatus(NotParsed) {}

Parameters::~Parameters() = default;

// "threads,t" gives "threads"; without a comma find returns npos and the whole name is kept.
std::string Parameters::KeyOf(const std::string& name) { return name.substr(0, name.find(',')); }

// The value holds a pointer to the bound variable, not a copy of its content. The maps sort by
// key, so optionNames alone keeps the order of registration, which WriteParams follows. A name
// belongs in all three together, as the lookups with at() throw for a key that lacks its entry.
void Parameters::RegisterValue(const std::string& key, boost::any value, Printer printer) {
    optionValues[key] = std::move(value);
    optionPrinters[key] = printer;
    optionNames.push_back(key);
}

// With no variable bound and no RegisterValue call, the key is accepted in the file without an
// UnexpectedOption notice and stays out of GetValueStrings and WriteParams.
void Parameters::AddIgnoredOption(const std::string& name) {
    configFileOptions.add_options()(name.c_str(), po::value<std::string>(),
                                    "Allowed, but ignored by this application.");
}

std::string Parameters::AboveBoundText(const std::string& name, std::uint64_t value, std::uint64_t bound) {
    return "Invalid " + name + " " + std::to_string(value) + ": it must be at most " + std::to_string(bound) +
           ".";
}

// A second call on the same object would register the options again and add to the old status bits
// and texts.
std::uint32_t Parameters::Parse(std::istream* configStream, const std::string& configFileName, int argc,
                                const char* const* argv, const std::string& dataSubFolder) {
    // The status, the program's options, the built-in options.
    parseStatus &= ~static_cast<std::uint32_t>(NotParsed);
    // Virtual, so it cannot run in the constructor, where the derived part does not exist yet. It
    // must precede the scans below, which use the descriptions to tell an option's value from the
    // next argument.
    DefineOptions();
    cmdLineOptions.add_options()("help,h", "produce help message")("version,v", "print version number")(
        "config,c", po::value<std::string>(&configFile), "Config file to use (a regular file).")(
        "data_path,d", po::value<fs::path>(&dataPath),
        "Path to use for loading any data files the application requires.");

    // The data path named on the command line.
    if (auto given = ScanCommandLine(cmdLineOptions, argc, argv, "data_path", 'd')) {
        // Taken ahead of the full parse because the configuration file may have to be found in
        // this folder first.
        dataPath = *given;
    }
    // Otherwise the default data path.
    if (dataPath.empty()) {
        // Reached also when the derived class has set no path of its own. A failure leaves the
        // path empty and is reported, but parsing continues.
        try {
            dataPath = DefaultDataPath(executablePath(), dataSubFolder);
        } catch (const std::exception& e) {
            errorText += std::string("Error finding the program's data path: '") + e.what() + "'.\n";
            parseStatus |= ProcessingError;
        }
    }

    // Where the configuration comes from.
    std::istream* source = nullptr;
    // Declared out here because source may point to it until the configuration has been parsed.
    std::ifstream file;
    bool readConfig = true;
    bool readCommandLine = true;
    std::string sourceName;
    if (configStream != nullptr) {
        source = configStream;
    } else if (!configFileName.empty()) {
        sourceName = configFileName;
        boost::system::error_code ec;
        const bool exists = fs::exists(sourceName, ec);
        // A missing file named by the caller is passed over without an error, unlike one named on
        // the command line or by default, which sets MissingOrInvalid below.
        if (exists) {
            source = OpenConfigFile(sourceName, file, errorText, parseStatus);
        }
    } else if (argv == nullptr) {
        readConfig = false;
        readCommandLine = false;
    } else {
        std::string name;
        if (auto given = ScanCommandLine(cmdLineOptions, argc, argv, "config", 'c')) {
            name = *given;
        } else if (!defaultConfigFile.empty()) {
            name = defaultConfigFile;
            // A name from the command line reaches configFile when that line is parsed below; the
            // default has no such way in, so it is stored here.
            configFile = defaultConfigFile;
        }
        if (!name.empty()) {
            if (HasNoFolderPart(name)) {
                name = (dataPath / name).string();
            }
            sourceName = name;
            boost::system::error_code ec;
            if (!fs::exists(name, ec)) {
                errorText += "Config file: " + name + " does not exist!\n";
                parseStatus |= MissingOrInvalid;
            } else {
                source = OpenConfigFile(name, file, errorText, parseStatus);
            }
        }
    }

    // The configuration file.
    if (readConfig && source != nullptr) {
        try {
            // The last argument lets unknown keys through, marked as unregistered, so that they
            // become notices below instead of ending the parse.
            const po::parsed_options parsed = po::parse_config_file(*source, configFileOptions, true);
            // A read error ends the parser's loop just as the end of the file does; without this
            // test a half-read configuration would pass as complete.
            if (source->bad()) {
                throw po::reading_file(sourceName.c_str());
            }
            po::variables_map values;
            // Values are converted here and written to the bound variables by notify, so one bad
            // value throws before the file has changed any of them.
            po::store(parsed, values);
            for (auto& [key, named] : requiredOptions) {
                if (values.count(key) != 0) {
                    named = true;
                }
            }
            po::notify(values);
            bool unexpected = false;
            for (const auto& option : parsed.options) {
                if (option.unregistered) {
                    infoText +=
                        "Unexpected option '" + option.string_key + "' found in configuration file.\n";
                    unexpected = true;
                }
            }
            if (unexpected) {
                parseStatus |= UnexpectedOption;
            }
        } catch (const po::reading_file&) {
            errorText += "Error reading config file: '" + sourceName + "'.\n";
            parseStatus |= ConfigReadError;
        } catch (const po::invalid_syntax& e) {
            errorText += std::string("Error parsing config file: '") + e.what() + "'.\n";
            parseStatus |= SyntaxError;
        } catch (const std::exception& e) {
            errorText += std::string("Error processing config file: '") + e.what() + "'.\n";
            parseStatus |= ProcessingError;
        }
    }

    // The command line, which wins over the configuration file.
    if (readCommandLine && argc != 0 && argv != nullptr) {
        // A map of its own, since store keeps the first value it finds for a key: in a shared map
        // the file would win. Here the second notify overwrites what the file set.
        po::variables_map values;
        try {
            const po::parsed_options parsed =
                po::command_line_parser(argc, argv).options(cmdLineOptions).allow_unregistered().run();
            po::store(parsed, values);
            for (auto& [key, named] : requiredOptions) {
                if (values.count(key) != 0) {
                    named = true;
                }
            }
            po::notify(values);
            // Plain words that belong to no option are left out, so they raise no notice.
            const std::vector<std::string> unexpected =
                po::collect_unrecognized(parsed.options, po::exclude_positional);
            for (const auto& token : unexpected) {
                infoText += "Unexpected option '" + token + "' found on command line.\n";
            }
            if (!unexpected.empty()) {
                parseStatus |= UnexpectedOption;
            }
        } catch (const po::invalid_syntax& e) {
            errorText += std::string("Error parsing command line: '") + e.what() + "'.\n";
            parseStatus |= SyntaxError;
        } catch (const std::exception& e) {
            errorText += std::string("Error processing command line: '") + e.what() + "'.\n";
            parseStatus |= ProcessingError;
        }
        if ((parseStatus & (SyntaxError | ProcessingError)) != 0) {
            // A bad value stops the parser before it stored anything: an
            // option given on the command line is not missing for that.
            for (auto& [key, named] : requiredOptions) {
                // This looks at the text alone: "--threads=abc" fails to convert but still names
                // "threads". A mark set by the configuration file is kept.
                named = named || NamedOnCommandLine(cmdLineOptions, argc, argv, key);
            }
        }
        if (values.count("version") != 0) {
            infoText += "Version requested.\n";
            parseStatus |= VersionRequested;
        }
        if (values.count("help") != 0 || argc == 1) {
            std::ostringstream help;
            help << usageText << cmdLineOptions;
            infoText += help.str();
            parseStatus |= HelpRequested;
        }
    }

    // Required options.
    for (const auto& [key, named] : requiredOptions) {
        // Checked after both sources, as either may name the option. A run with just "--help" can
        // lack one too, so this bit may appear together with HelpRequested.
        if (!named) {
            errorText += "Missing required option '" + key + "'.\n";
            parseStatus |= MissingOrInvalid;
        }
    }
    // The configuration file lies in the data path when named bare.
    if (!configFile.empty() && HasNoFolderPart(configFile)) {
        // Done after the command line, whose parse may have stored a bare name again;
        // GetConfigFile then gives the path with its folder.
        configFile = (dataPath / configFile).string();
    }
    // The program's own check of the values.
    if (!ValidateParams()) {
        // The check runs even when a source failed, so ValidateParams may meet variables that were
        // never filled.
        parseStatus |= MissingOrInvalid;
    }
    return parseStatus;
}

// Prints through the stored pointers at the time of the call, so changes made after Parse show up,
// and the bound variables must still be alive.
std::map<std::string, std::string> Parameters::GetValueStrings() const {
    std::map<std::string, std::string> result;
    for (const auto& [key, value] : optionValues) {
        result[key] = optionPrinters.at(key)(value);
    }
    return result;
}

void Parameters::WriteParams(const std::string& fileName, const std::vector<std::string>& header,
                             bool allOptions) const {
    std::ofstream out(fileName, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
        return;
    }
    if (!header.empty()) {
        for (const auto& line : header) {
            out << "# " << line << '\n';
        }
        out << "\n\n";
    }
    for (const auto& key : optionNames) {
        // Without allOptions the keys that the configuration file does not accept, such as
        // switches, are left out; reading them back would give UnexpectedOption notices.
        if (!allOptions && configFileOptions.find_nothrow(key, false) == nullptr) {
            continue;
        }
        // The configuration parser trims blanks and tabs around key and value and skips text after
        // '#', so these lines and the header above can be read back.
        out << key << "\t\t=\t" << optionPrinters.at(key)(optionValues.at(key)) << '\n';
    }
}

}  // namespace Common
