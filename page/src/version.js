// Replaced at build time with the product version declared in the CMake project.
/* global __QWISP_VERSION__ */
export const PAGE_VERSION = __QWISP_VERSION__;
