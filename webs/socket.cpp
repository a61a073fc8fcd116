// Socket layer of the web server: listening and client sockets.
namespace webs {
}
