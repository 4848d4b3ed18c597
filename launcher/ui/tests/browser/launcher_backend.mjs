// The launcher's own back end for browser tests: the test host (kavro-devhost) over a launcher
// home of its own, talking to the fixture broker (kavro-fixture broker), both built by CMake.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { uiDir } from './support.mjs';

export const buildDir = process.env.KAVRO_BUILD_DIR ?? join(uiDir, '..', '..', 'build', 'test');
export const devhostPath = join(buildDir, 'launcher', 'app', 'kavro-devhost');
export const fixturePath = join(buildDir, 'tests', 'support', 'kavro-fixture');

// A reason to skip, or false when both programs are built.
export function backendMissing() {
  for (const path of [devhostPath, fixturePath]) {
    if (!existsSync(path)) return `${path} is not built`;
  }
  return false;
}
