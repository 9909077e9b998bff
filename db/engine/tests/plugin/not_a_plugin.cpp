// A shared library without "plugin_initialize", which the plug-in loader must refuse.
extern "C" __attribute__((visibility("default"))) int something_else()
{
    return 1;
}
