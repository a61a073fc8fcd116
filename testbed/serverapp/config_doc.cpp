/* config_doc.cpp - the stand-in's device configuration tree. */
#include "config_doc.h"

#include <cstdio>
#include <initializer_list>
#include <vector>

namespace serverapp {

namespace {

struct Prop {
    const char *name;
    const char *type;   /* nullptr: read-only */
    const char *value;
    const char *descr;  /* nullptr: none */
    const char *options;
};

XMLNODE *menu(XMLNODE *parent, const char *name) { return XMLDOC_AddElement(parent, name); }

void props(XMLNODE *parent, std::initializer_list<Prop> list)
{
    for (const Prop &p : list) {
        XMLNODE *e = XMLDOC_AddElement(parent, p.name);
        if (p.type)
            XMLDOC_SetAttribute(e, "type", p.type);
        if (p.options)
            XMLDOC_SetAttribute(e, "options", p.options);
        if (p.descr)
            XMLDOC_SetAttribute(e, "descr", p.descr);
        XMLDOC_SetElementText(e, p.value);
    }
}

/* Splits "name=value" at the first '='. */
bool split_assignment(const std::string &parameters, std::string *name, std::string *value)
{
    size_t eq = parameters.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    *name = parameters.substr(0, eq);
    *value = parameters.substr(eq + 1);
    return name->find('/') == std::string::npos;
}

} // namespace

DocPtr default_config()
{
    DocPtr doc(XMLDOC_New("serverapp-config"));
    XMLNODE *root = XMLDOC_SetRoot(doc.get(), "tern");
    XMLNODE *extractor = menu(root, "extractor");
    XMLNODE *core = menu(extractor, "core");
    XMLNODE *setup = menu(core, "setup");

    props(menu(setup, "ethernet"),
          {{"ipaddress", "ipa", "192.168.1.20", "Management port address", nullptr},
           {"netmask", "ipa", "255.255.255.0", nullptr, nullptr},
           {"gateway", "ipa", "192.168.1.1", nullptr, nullptr},
           {"hostname", "txt", "probe1", "Name on the network", nullptr},
           {"mtu", "int", "1500", "Largest packet", nullptr},
           {"dhcp", "bol", "false", nullptr, nullptr},
           {"speed", "sel", "auto", "Link speed", "auto|10|100"},
           {"ipv6address", "ip6a", "fe80::1", nullptr, nullptr},
           {"macaddress", nullptr, "00:11:22:33:44:55", nullptr, nullptr},
           {"linkstate", "status", "up", nullptr, nullptr}});
    props(menu(setup, "time"),
          {{"ntpserver", "ipa", "192.168.1.1", nullptr, nullptr},
           {"timezone", "sel", "UTC", nullptr, "UTC|CET|EST"}});
    props(menu(setup, "security"), {{"adminuser", "txt", "admin", nullptr, nullptr}});
    props(menu(core, "status"),
          {{"uptime", nullptr, "12345", nullptr, nullptr}, {"release", nullptr, "5.1.0", nullptr, nullptr}});

    /* Ten sub-menus: more than the digit keys reach. */
    XMLNODE *inputs = menu(extractor, "inputs");
    for (int i = 1; i <= 10; ++i) {
        char name[16], value[16];
        std::snprintf(name, sizeof name, "input%d", i);
        std::snprintf(value, sizeof value, "%d", 1000 + i);
        props(menu(inputs, name), {{"port", "int", value, nullptr, nullptr}});
    }

    /* More properties than there are keys. */
    XMLNODE *many = menu(menu(extractor, "lists"), "many");
    for (int i = 1; i <= 105; ++i) {
        char name[16], value[16];
        std::snprintf(name, sizeof name, "p%03d", i);
        std::snprintf(value, sizeof value, "v%d", i);
        props(many, {{name, "txt", value, nullptr, nullptr}});
    }

    /* A path of 90 characters: "/tern/extractor/" is 16. */
    XMLNODE *deep = menu(menu(extractor, "a_long_menu_name_to_widen_the_separator"),
                         "and_a_second_name_to_reach_ninety");
    props(deep, {{"depth", "int", "2", nullptr, nullptr}});
    return doc;
}

DocPtr load_config(const std::string &path, std::string *error)
{
    DocPtr doc(XMLDOC_New(path.c_str()));
    char message[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Open(doc.get(), nullptr, message)) {
        *error = message;
        return nullptr;
    }
    return doc;
}

ChangeResult apply_change(XMLDOC *doc, const std::string &menu_path, const std::string &parameters,
                          std::string *property_path)
{
    std::string name, value;
    if (!split_assignment(parameters, &name, &value) || menu_path.empty() || menu_path.front() != '/' ||
        menu_path.back() != '/')
        return ChangeResult::malformed;
    XMLNODE *root = XMLDOC_GetRoot(doc);
    char root_name[128] = "";
    XMLDOC_GetElementName(root, root_name, sizeof root_name);
    /* No wildcards from outside: the path search would take them as patterns. */
    const std::string path = "/" + std::string(root_name) + menu_path + name;
    if (path.find_first_of("*?") != std::string::npos)
        return ChangeResult::no_such_property;
    XMLNODE *e = XMLDOC_FindElement(doc, nullptr, path.substr(1).c_str());
    if (!e || XMLDOC_HasChildren(e))
        return ChangeResult::no_such_property;
    XMLDOC_SetElementText(e, value.c_str());
    *property_path = path;
    return ChangeResult::applied;
}

} // namespace serverapp
