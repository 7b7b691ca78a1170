// Linked with every object of one layer's library and only the layers below
// it: a call from that layer to a higher one has no definition here, so the
// build fails at this link.
int main() { return 0; }
