#include "boot/initialize.h"

int main() { return wWinMain(); }
