// Device stand-ins (scanners, media, internet, colour management, printing)
// join this library as their features are built.
namespace lumaris_devices {}
