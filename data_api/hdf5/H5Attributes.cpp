/*
 * Moves attribute values between HDF5 objects and a map of boost::any. Reading lists the names,
 * opens each attribute by name and picks a decoder by the class of its stored type; a value that
 * fails becomes a warning string in its entry, so callers may find text where they expect a
 * number. Writing goes the other way: the C++ type held by the value selects an HDF5 type and a
 * pointer to its bytes, which are then stored as one scalar.
 */
#include "data_api/hdf5/H5Attributes.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_api/hdf5/H5Handle.h"

namespace DataAPI::H5Wrapper {

namespace {

constexpr const char kUnsupportedValueText[] = "Warning. Attribute type not supported.";
constexpr const char kUnsupportedTypeText[] = "Warning, attribute is of unsupported type.";

// Number of elements in the attribute's data space (1 for a scalar), or -1
// when it cannot be told. Attributes written by other tools may be arrays;
// their first element is what the map holds, but the read buffers must
// still have room for all of them.
hssize_t ElementCount(hid_t attribute) {
    H5Handle space(H5Aget_space(attribute), H5Sclose);
    if (!space.valid()) {
        return -1;
    }
    return H5Sget_simple_extent_npoints(space.get());
}

// Reads every element of a numeric attribute with its native memory type and
// leaves the first element's bytes in `bytes`. False when HDF5 refuses.
bool ReadFirstNumericElement(hid_t attribute, hid_t type, std::size_t size,
                             std::vector<unsigned char>& bytes) {
    const hssize_t count = ElementCount(attribute);
    // An empty attribute has no first element to give. A failed count (-1) ends here too, before
    // the cast below could turn it into a huge size.
    if (count < 1) {
        return false;
    }
    H5Handle native(H5Tget_native_type(type, H5T_DIR_ASCEND), H5Tclose);
    // The callers pick the C++ type from the stored size, so a native type of another width would
    // be misread by FromBytes.
    if (!native.valid() || H5Tget_size(native.get()) != size) {
        return false;
    }
    // An attribute of three 4-byte integers needs 12 bytes here, of which the first 4 are kept.
    std::vector<unsigned char> all(static_cast<std::size_t>(count) * size, 0);
    if (H5Aread(attribute, native.get(), all.data()) < 0) {
        return false;
    }
    bytes.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
}

// Copies the bytes rather than casting the pointer, which would run into alignment and aliasing
// rules. The vector must hold at least sizeof(T) bytes; ReadFirstNumericElement leaves exactly the
// size it was asked for.
template <typename T>
T FromBytes(const std::vector<unsigned char>& bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// Reads with the attribute's own type, so the elements lie back to back, each `size` bytes long,
// and the first starts at the front of the buffer.
std::string ReadFixedString(hid_t attribute, hid_t type) {
    const hssize_t count = ElementCount(attribute);
    const std::size_t size = H5Tget_size(type);
    if (count < 1 || size == 0) {
        return kUnsupportedTypeText;
    }
    std::vector<char> buffer(static_cast<std::size_t>(count) * size, 0);
    if (H5Aread(attribute, type, buffer.data()) < 0) {
        return "Warning, could not read fixed-length string attribute.";
    }
    // The first element, cut at its first NUL byte.
    const char* first = buffer.data();
    return std::string(first, strnlen(first, size));
}

// HDF5 allocates one text per element and leaves the freeing to the caller, so the texts after the
// first are released as well, although they are not used.
std::string ReadVariableString(hid_t attribute, hid_t type) {
    const hssize_t count = ElementCount(attribute);
    if (count < 1) {
        return kUnsupportedTypeText;
    }
    std::vector<char*> texts(static_cast<std::size_t>(count), nullptr);
    if (H5Aread(attribute, type, texts.data()) < 0) {
        return "Warning, could not read variable-length string attribute.";
    }
    // Copied before the loop below frees the text. A null pointer counts as an empty string.
    std::string value = texts[0] != nullptr ? std::string(texts[0]) : std::string();
    for (char* text : texts) {
        if (text != nullptr) {
            H5free_memory(text);
        }
    }
    return value;
}

// Callback of H5Aiterate2; `names` is the vector that ReadAttributes passes in. Returning 0 goes
// on to the next attribute, while -1 makes the whole iteration fail, which ReadAttributes turns
// into an exception.
herr_t CollectAttributeName(hid_t, const char* name, const H5A_info_t*, void* names) {
    try {
        static_cast<std::vector<std::string>*>(names)->emplace_back(name);
        return 0;
    } catch (...) {
        return -1;  // stops the listing; no exception may cross the library
    }
}

}  // namespace

// The pointer form of any_cast gives an address inside `value`, so the description borrows its
// bytes and holds only as long as `value` lives unchanged. Types are compared exactly, without
// conversion: a bool or a long long matches no branch and ends as the warning text.
AttributeValueDescription DescribeAttributeValue(const boost::any& value) {
    AttributeValueDescription d;
    const std::type_info& kind = value.type();
    if (kind == typeid(signed char)) {
        d = {H5T_NATIVE_INT8, 1, boost::any_cast<signed char>(&value)};
    } else if (kind == typeid(unsigned char)) {
        d = {H5T_NATIVE_UINT8, 1, boost::any_cast<unsigned char>(&value)};
    } else if (kind == typeid(short)) {
        d = {H5T_NATIVE_INT16, 2, boost::any_cast<short>(&value)};
    } else if (kind == typeid(unsigned short)) {
        d = {H5T_NATIVE_UINT16, 2, boost::any_cast<unsigned short>(&value)};
    } else if (kind == typeid(int)) {
        d = {H5T_NATIVE_INT32, 4, boost::any_cast<int>(&value)};
    } else if (kind == typeid(unsigned int)) {
        d = {H5T_NATIVE_UINT32, 4, boost::any_cast<unsigned int>(&value)};
    } else if (kind == typeid(long)) {
        d = {H5T_NATIVE_INT64, 8, boost::any_cast<long>(&value)};
    } else if (kind == typeid(unsigned long)) {
        d = {H5T_NATIVE_UINT64, 8, boost::any_cast<unsigned long>(&value)};
    } else if (kind == typeid(float)) {
        d = {H5T_NATIVE_FLOAT, 4, boost::any_cast<float>(&value)};
    } else if (kind == typeid(double)) {
        d = {H5T_NATIVE_DOUBLE, 8, boost::any_cast<double>(&value)};
    } else if (kind == typeid(std::string)) {
        const std::string* text = boost::any_cast<std::string>(&value);
        // The terminating NUL is stored too.
        d = {H5T_C_S1, text->size() + 1, text->c_str()};
    } else {
        // The array's own NUL is not counted, so the stored text fills its type to the last byte;
        // the strnlen bound in ReadFixedString copes with that.
        d = {H5T_C_S1, sizeof(kUnsupportedValueText) - 1, kUnsupportedValueText};
    }
    return d;
}

// Size and sign together choose the kind put in `entry`: an unsigned 2-byte integer becomes an
// unsigned short. The size is checked before the read so that the switch below meets just the four
// widths it handles.
void ReadIntegerAttribute(hid_t attribute, hid_t type, boost::any& entry) {
    const std::size_t size = H5Tget_size(type);
    const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        entry = std::string("Warning, integer size of ") + std::to_string(size) + " not supported.";
        return;
    }
    std::vector<unsigned char> bytes;
    if (!ReadFirstNumericElement(attribute, type, size, bytes)) {
        entry = std::string("Warning, integer attribute could not be decoded.");
        return;
    }
    switch (size) {
    case 1:
        entry = is_signed ? boost::any(FromBytes<signed char>(bytes))
                          : boost::any(FromBytes<unsigned char>(bytes));
        break;
    case 2:
        entry =
            is_signed ? boost::any(FromBytes<short>(bytes)) : boost::any(FromBytes<unsigned short>(bytes));
        break;
    case 4:
        entry = is_signed ? boost::any(FromBytes<int>(bytes)) : boost::any(FromBytes<unsigned int>(bytes));
        break;
    // Eight bytes are left here. FromBytes copies sizeof(long), so this relies on a platform where
    // long is eight bytes wide.
    default:
        entry = is_signed ? boost::any(FromBytes<long>(bytes)) : boost::any(FromBytes<unsigned long>(bytes));
        break;
    }
}

// Works like ReadIntegerAttribute without a sign to consider. A half-precision value, for example,
// gives the text "Warning, floating-point size of 2 not supported."
void ReadFloatAttribute(hid_t attribute, hid_t type, boost::any& entry) {
    const std::size_t size = H5Tget_size(type);
    if (size != 4 && size != 8) {
        entry = std::string("Warning, floating-point size of ") + std::to_string(size) + " not supported.";
        return;
    }
    std::vector<unsigned char> bytes;
    if (!ReadFirstNumericElement(attribute, type, size, bytes)) {
        entry = std::string("Warning, floating-point attribute could not be decoded.");
        return;
    }
    entry = size == 4 ? boost::any(FromBytes<float>(bytes)) : boost::any(FromBytes<double>(bytes));
}

std::string ObjectPath(hid_t object) {
    char name[512] = {};
    const ssize_t length = H5Iget_name(object, name, sizeof(name));
    if (length <= 0) {
        return "?";
    }
    // H5Iget_name returns the full length of the name even when it had to cut it to fit, so the
    // text is measured in the buffer instead; a longer path comes out as its first 511 characters.
    return std::string(name, strnlen(name, sizeof(name)));
}

AttributeMap ReadAttributes(hid_t object) {
    AttributeMap result;
    // Names first, then each attribute opened by its name: the library
    // checks a named lookup, whereas opening by index trusts a corrupt
    // header's attribute count and crashes on it.
    std::vector<std::string> names;
    hsize_t position = 0;
    if (H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &position, CollectAttributeName, &names) < 0) {
        throw std::runtime_error("The attributes of '" + ObjectPath(object) +
                                 "' cannot be read: the file is damaged (" + std::to_string(names.size()) +
                                 " could be listed).");
    }
    for (const std::string& name : names) {
        // The entry is made before the attribute is opened, so a listed name appears in the result
        // even when its value cannot be read.
        boost::any& entry = result[name];
        H5Handle attribute(H5Aopen(object, name.c_str(), H5P_DEFAULT), H5Aclose);
        // A failed open passes -1 on as the type, so the single check below covers both steps.
        H5Handle type(attribute.valid() ? H5Aget_type(attribute.get()) : -1, H5Tclose);
        if (!type.valid()) {
            // Listed but not readable: a value no reader can mistake for data.
            entry = std::string("Warning, attribute could not be read.");
            continue;
        }
        switch (H5Tget_class(type.get())) {
        case H5T_STRING:
            if (H5Tis_variable_str(type.get()) > 0) {
                entry = ReadVariableString(attribute.get(), type.get());
            } else {
                entry = ReadFixedString(attribute.get(), type.get());
            }
            break;
        case H5T_INTEGER:
            ReadIntegerAttribute(attribute.get(), type.get(), entry);
            break;
        case H5T_FLOAT:
            ReadFloatAttribute(attribute.get(), type.get(), entry);
            break;
        default:
            entry = std::string(kUnsupportedTypeText);
            break;
        }
    }
    return result;
}

void WriteAttribute(hid_t object, const std::string& name, const boost::any& value) {
    const AttributeValueDescription description = DescribeAttributeValue(value);
    if (description.data == nullptr) {
        throw std::runtime_error("Something went wrong parsing attribute " + name);
    }
    // The library's predefined types cannot be modified, so the size is set on a copy.
    H5Handle type(H5Tcopy(description.type), H5Tclose);
    if (!type.valid()) {
        throw std::runtime_error("Something went wrong parsing attribute " + name);
    }
    // H5T_C_S1 is one byte long until it is widened; the text "abc" needs 4 with its NUL. The
    // numeric types already have their size.
    if (description.type == H5T_C_S1 && H5Tset_size(type.get(), description.size) < 0) {
        throw std::runtime_error("Something went wrong parsing attribute " + name);
    }
    H5Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    H5Handle attribute(H5Acreate2(object, name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                       H5Aclose);
    if (!attribute.valid()) {
        return;
    }
    if (H5Awrite(attribute.get(), type.get(), description.data) < 0) {
        throw std::runtime_error("Could not write attribute " + name + ".");
    }
}

}  // namespace DataAPI::H5Wrapper
