// The TinyXML adapter: the only file that includes TinyXML's header.
#include "tools/mapwriter/project_xml.h"

#include "tools/mapwriter/message_text.h"
#include "tools/mapwriter/shapefile_reader.h"

#include <tinyxml.h>

#include <algorithm>
#include <string>

namespace mapwriter {

namespace {

// TinyXML reads, and frees, nested elements by recursion: a text nesting them deeper than any
// project does would overflow the stack before TinyXML could refuse it.
constexpr std::size_t max_element_depth = 1000;

// The root element of a project document: the loader reads a project from no other.
constexpr const char* project_root = "Quorix";

// The deepest element nesting of the text, read as TinyXML reads it: comments, CDATA sections,
// declarations and other "<!" or "<?" items hold no elements, and a '>' inside a quoted
// attribute value does not end its tag.
std::size_t element_depth(const std::string& xml)
{
    const auto skip_past = [&](std::size_t from, const char* end) {
        const std::size_t at = xml.find(end, from);
        return at == std::string::npos ? xml.size() : at + std::char_traits<char>::length(end);
    };
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    while ((i = xml.find('<', i)) != std::string::npos) {
        if (xml.compare(i, 4, "<!--") == 0) {
            i = skip_past(i + 4, "-->");
        } else if (xml.compare(i, 9, "<![CDATA[") == 0) {
            i = skip_past(i + 9, "]]>");
        } else if (xml.compare(i, 2, "<!") == 0 || xml.compare(i, 2, "<?") == 0) {
            i = skip_past(i + 2, ">");
        } else if (xml.compare(i, 2, "</") == 0) {
            depth -= depth > 0 ? 1 : 0;
            i = skip_past(i + 2, ">");
        } else {
            std::size_t j = i + 1;
            char quote = 0;
            char last = 0;  // the last character outside a value, blanks aside
            for (; j < xml.size(); ++j) {
                const char c = xml[j];
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                        last = c;
                    }
                } else if ((c == '"' || c == '\'') && last == '=') {
                    quote = c;
                } else if (c == '>') {
                    break;
                } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    last = c;
                }
            }
            if (last != '/')
                deepest = std::max(deepest, ++depth);
            i = j + 1;
        }
    }
    return deepest;
}

void collect(const TiXmlElement* element, std::vector<std::string>& out)
{
    for (; element != nullptr; element = element->NextSiblingElement()) {
        if (std::string(element->Value()) == "FeatureClass") {
            const char* name = element->Attribute("Name");
            out.push_back(name != nullptr ? name : "");
        }
        collect(element->FirstChildElement(), out);
    }
}

}  // namespace

std::vector<std::string> project_feature_classes(const std::string& xml)
{
    if (element_depth(xml) > max_element_depth)
        throw map_error("the project XML nests elements more than " + std::to_string(max_element_depth) +
                        " deep");
    TiXmlDocument document;
    document.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error())
        throw map_error(std::string("the project XML cannot be read: ") + document.ErrorDesc());
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr)
        throw map_error("the project XML has no element");
    // A well-formed document of another kind would be stored as a project the loader finds
    // nothing in.
    if (std::string(root->Value()) != project_root)
        throw map_error(std::string("the project XML's root element is not \"") + project_root + "\"");
    std::vector<std::string> names;
    collect(root, names);
    return names;
}

namespace {

// The feature class names of a project text, refused as check_project_text says.
std::vector<std::string> names_of_project(const std::string& xml)
{
    if (xml.size() >= 3 && static_cast<unsigned char>(xml[0]) == 0xEF && static_cast<unsigned char>(xml[1]) == 0xBB &&
        static_cast<unsigned char>(xml[2]) == 0xBF)
        throw map_error("the project XML starts with a byte-order mark");
    std::u16string units;
    if (!utf16_of_utf8(xml, units))
        throw map_error("the project XML is not valid UTF-8");
    return project_feature_classes(xml);
}

}  // namespace

void check_project_text(const std::string& xml) { names_of_project(xml); }

void check_project(const std::string& xml, const std::vector<std::string>& tables)
{
    for (const std::string& name : names_of_project(xml))
        if (std::find(tables.begin(), tables.end(), name) == tables.end())
            throw map_error("the project XML names the missing table \"" + shown(name) + "\"");
}

}  // namespace mapwriter
