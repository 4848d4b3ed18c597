// Every screen in the launcher window and in Chromium, in Thai.
import { screensInWindow } from './window_looks.mjs';

screensInWindow('th');
