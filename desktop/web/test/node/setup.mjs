// Gives the page's modules the product constant the build would substitute.
import { serviceSiteName } from '../../product.mjs';

globalThis.KESTROM_SERVICE_SITE = serviceSiteName();
