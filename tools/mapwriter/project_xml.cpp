// The TinyXML adapter: the only file that includes TinyXML's header.
#include "tools/mapwriter/project_xml.h"

#include "tools/mapwriter/shapefile_reader.h"

#include <tinyxml.h>

#include <algorithm>

namespace mapwriter {

namespace {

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
    TiXmlDocument document;
    document.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error())
        throw map_error(std::string("the project XML cannot be read: ") + document.ErrorDesc());
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr)
        throw map_error("the project XML has no element");
    std::vector<std::string> names;
    collect(root, names);
    return names;
}

void check_project(const std::string& xml, const std::vector<std::string>& tables)
{
    if (xml.size() >= 3 && static_cast<unsigned char>(xml[0]) == 0xEF && static_cast<unsigned char>(xml[1]) == 0xBB &&
        static_cast<unsigned char>(xml[2]) == 0xBF)
        throw map_error("the project XML starts with a byte-order mark");
    std::u16string units;
    if (!utf16_of_utf8(xml, units))
        throw map_error("the project XML is not valid UTF-8");
    for (const std::string& name : project_feature_classes(xml))
        if (std::find(tables.begin(), tables.end(), name) == tables.end())
            throw map_error("the project XML names the missing table \"" + name + "\"");
}

}  // namespace mapwriter
