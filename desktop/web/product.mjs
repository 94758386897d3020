// Reads the one product constant the page needs, the service's site name, from the project's
// product header, so that the value is written only there.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const header = fileURLToPath(new URL('../../contracts/include/kestrom/contracts/product.hpp', import.meta.url));

export function serviceSiteName() {
  const match = readFileSync(header, 'utf8').match(/kServiceWebAddress\s*=\s*"([^"]+)"/);
  if (!match) throw new Error(`kServiceWebAddress not found in ${header}`);
  return match[1];
}
