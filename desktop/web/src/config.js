// The service's site name comes from the product constants: the build reads them from
// contracts/include/kestrom/contracts/product.hpp and substitutes these two globals, and the Node
// tests set them from the same header before they import any module.
export const serviceSiteName = globalThis.KESTROM_SERVICE_SITE;
export const defaultServiceAddress = `https://${serviceSiteName}`;
