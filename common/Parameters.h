#pragma once
// Common::Parameters: options from the command line and one configuration
// file. The base class of every program's parameter class.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace boost::filesystem {
// Reads an option value of type path as the whole text (blanks and quotes
// included), not through the path's quoted stream extraction.
void validate(boost::any& value, const std::vector<std::string>& texts, path*, int);
}  // namespace boost::filesystem

namespace Common {

namespace detail {

// Option values refused before they could wrap or poison a run: a minus
// sign for a count (the conversion would wrap it to a huge number) and a
// real that is not finite. The parser's error names the option.
template <typename T>
class CheckedValue : public boost::program_options::typed_value<T> {
public:
    explicit CheckedValue(T* variable) : boost::program_options::typed_value<T>(variable) {}

    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
        if constexpr (std::is_unsigned_v<T>) {
            for (const std::string& token : tokens) {
                const std::size_t first = token.find_first_not_of(" \t");
                if (first != std::string::npos && token[first] == '-') {
                    throw boost::program_options::invalid_option_value(token);
                }
            }
        }
        boost::program_options::typed_value<T>::xparse(store, tokens);
        if constexpr (std::is_floating_point_v<T>) {
            if (!store.empty() && !std::isfinite(boost::any_cast<T>(store))) {
                throw boost::program_options::invalid_option_value(tokens.empty() ? "" : tokens.front());
            }
        }
    }
};

template <typename T>
boost::program_options::typed_value<T>* OptionValue(T* variable) {
    if constexpr ((std::is_unsigned_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T>) {
        return new CheckedValue<T>(variable);
    } else {
        return boost::program_options::value<T>(variable);
    }
}

}  // namespace detail

// The running program: "/proc/self/exe" read and made canonical (absolute,
// symbolic links resolved). Throws the file-system library's error.
boost::filesystem::path GetExecutablePath();

// The default data path for a program at `executable`: in the parent of the
// folder that holds it, "share/quarro" when that is a folder (an install)
// and "data" otherwise (the build tree), then `subFolder` when not empty.
boost::filesystem::path DefaultDataPath(const boost::filesystem::path& executable,
                                        const std::string& subFolder);

class Parameters {
public:
    // Bits given to AddOption. Neither CommandLine nor ConfigFile means both.
    enum OptionFlags : int {
        CommandLine = 1,
        ConfigFile = 2,
        Flag = 4,      // a switch without value, command line only, bool storage
        Required = 8,  // Parse reports it when neither source names it
    };

    // Bits returned by Parse and kept in parseStatus.
    enum ParseStatus : std::uint32_t {
        MissingOrInvalid = 0x01,  // required option missing, config file missing, ValidateParams false
        UnexpectedOption = 0x02,  // a notice, not an error
        ConfigReadError = 0x04,   // configuration file cannot be read
        SyntaxError = 0x08,       // syntax error in a source
        ProcessingError = 0x10,   // any other parsing or processing error
        HelpRequested = 0x20,     // also when the program gets no argument
        VersionRequested = 0x40,
        NotParsed = 0x80,  // set by the constructor, cleared by Parse
    };

    using Printer = std::string (*)(const boost::any&);

    Parameters();
    // Member-wise: the copy shares the option entries and its optionValues
    // point at the source's variables (the source must outlive such uses).
    Parameters(const Parameters&) = default;
    Parameters& operator=(const Parameters&) = delete;

protected:
    // The derived class registers its options (AddOption,
    // AddIgnoredOption). Called by Parse only.
    virtual void DefineOptions() = 0;

public:
    virtual ~Parameters();
    // Checks the parsed values; false sets status bit 0x01.
    virtual bool ValidateParams() = 0;
    // Writes a parameter file.
    virtual void WriteParams(const std::string& fileName, const std::vector<std::string>& header,
                             bool allOptions) const;

    // Parses (in this order) the configuration stream or file and the command
    // line; returns the ParseStatus bits. Call once per object.
    std::uint32_t Parse(std::istream* configStream, const std::string& configFileName, int argc,
                        const char* const* argv, const std::string& dataSubFolder);

    const std::string& GetErrorText() const { return errorText; }
    const std::string& GetInfoText() const { return infoText; }
    std::uint32_t GetParseStatus() const { return parseStatus; }
    const boost::filesystem::path& GetDataPath() const { return dataPath; }
    const std::string& GetConfigFile() const { return configFile; }

    // Long name -> printed value, one entry per registered option.
    std::map<std::string, std::string> GetValueStrings() const;

    // The printer of an option of type T: the value holds a T*; a value of
    // another type throws boost::bad_any_cast.
    template <typename T>
    static std::string ValueToString(const boost::any& value);

    // Registers an option bound to *variable. `name` is the long name,
    // optionally followed by "," and a one-letter short name.
    template <typename T>
    void AddOption(const std::string& name, const std::string& description, T* variable, int flags);
    // Both sources, neither flag nor required.
    template <typename T>
    void AddOption(const std::string& name, const std::string& description, T* variable);

    // A configuration-file key whose value is dropped.
    void AddIgnoredOption(const std::string& name);

    // The most threads a thread-count setting may ask for: beyond it a run
    // only exhausts the machine's threads.
    static constexpr std::uint64_t kMaxThreads = 1024;
    // The refusal of a setting above its bound: "Invalid <name> <value>: it
    // must be at most <bound>."
    static std::string AboveBoundText(const std::string& name, std::uint64_t value, std::uint64_t bound);

    // Fields (public so that the program and its components read them
    // directly; derived classes fill and re-use them).
    boost::program_options::options_description cmdLineOptions;
    boost::program_options::options_description configFileOptions;
    std::map<std::string, bool> requiredOptions;
    std::map<std::string, boost::any> optionValues;
    std::map<std::string, Printer> optionPrinters;
    std::vector<std::string> optionNames;
    std::string defaultConfigFile;
    std::string usageText;
    std::uint32_t parseStatus;
    std::string errorText;
    std::string infoText;
    std::string configFile;
    boost::filesystem::path dataPath;

protected:
    // Where Parse finds the running program for the default data path
    // (GetExecutablePath; replaceable for tests).
    std::function<boost::filesystem::path()> executablePath = &GetExecutablePath;

private:
    static std::string KeyOf(const std::string& name);
    void RegisterValue(const std::string& key, boost::any value, Printer printer);
};

template <typename T>
std::string Parameters::ValueToString(const boost::any& value) {
    const T* variable = boost::any_cast<T*>(value);
    if constexpr (std::is_same_v<T, bool>) {
        return *variable ? "1" : "0";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *variable;
    } else if constexpr (std::is_same_v<T, unsigned long>) {
        return std::to_string(*variable);  // "%lu"
    } else if constexpr (std::is_same_v<T, int>) {
        return std::to_string(*variable);  // "%d"
    } else if constexpr (std::is_same_v<T, float>) {
        char buffer[512];
        std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(*variable));
        return buffer;
    } else {
        std::ostringstream os;
        os << *variable;
        return os.str();
    }
}

template <typename T>
void Parameters::AddOption(const std::string& name, const std::string& description, T* variable, int flags) {
    namespace po = boost::program_options;
    if (flags & Flag) {
        if constexpr (!std::is_same_v<T, bool>) {
            throw std::runtime_error("Flag options must have a storage type of bool.");
        } else {
            if (flags & ConfigFile) {
                throw std::runtime_error("Flag options cannot also be configuration options.");
            }
            flags |= CommandLine;
        }
    }
    const std::string key = KeyOf(name);
    if (!(flags & (CommandLine | ConfigFile))) {
        flags |= CommandLine | ConfigFile;
    }
    if (flags & Required) {
        requiredOptions[key] = false;
    }
    if (flags & ConfigFile) {
        configFileOptions.add_options()(name.c_str(), detail::OptionValue<T>(variable), description.c_str());
    }
    if (flags & CommandLine) {
        if constexpr (std::is_same_v<T, bool>) {
            if (flags & Flag) {
                cmdLineOptions.add_options()(name.c_str(), po::bool_switch(variable), description.c_str());
            } else {
                cmdLineOptions.add_options()(name.c_str(), detail::OptionValue<T>(variable),
                                             description.c_str());
            }
        } else {
            cmdLineOptions.add_options()(name.c_str(), detail::OptionValue<T>(variable), description.c_str());
        }
    }
    RegisterValue(key, boost::any(variable), &Parameters::ValueToString<T>);
}

template <typename T>
void Parameters::AddOption(const std::string& name, const std::string& description, T* variable) {
    namespace po = boost::program_options;
    const std::string key = KeyOf(name);
    configFileOptions.add_options()(name.c_str(), detail::OptionValue<T>(variable), description.c_str());
    cmdLineOptions.add_options()(name.c_str(), detail::OptionValue<T>(variable), description.c_str());
    RegisterValue(key, boost::any(variable), &Parameters::ValueToString<T>);
}

}  // namespace Common
