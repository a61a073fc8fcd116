// ternhttpd: the device's embedded web server.
int main() { return 0; }
