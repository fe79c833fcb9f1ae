// The HTML templates of the tiles and the path bar, which the client fills with the values of a folder.
// Names of folders and files come from the cloud service and are pasted into them by the client: the
// templates therefore carry every such value only inside double-quoted data- attributes, which the page
// reads back and shows with textContent, never as markup.

// The check mark only shows the tile's choice, which the tile (an option) tells as aria-selected.
const CHECK = '<span class="tile-check" aria-hidden="true"></span>';
// The page icon itself is drawn by the style sheet: a folder of 100,000 files repeats this text as
// often, so every byte here counts.
const FILE_ICON = '<span class="file-icon"><span class="file-ext"></span></span>';

function fileTemplate(shapeClass) {
  return '<div class="tile tile-file ' + shapeClass + '" role="option" tabindex="-1" data-kind="file"' +
    ' data-key="{{.key}}" data-type="{{.file_type}}" data-id="{{.file_id}}" data-src="{{.src}}"' +
    ' data-name="{{.name}}" data-expire="{{.file_expire_time}}">' + CHECK +
    '<div class="tile-thumb"><img class="tile-img" alt="" draggable="false" loading="lazy">' + FILE_ICON +
    '</div>' +
    '<div class="tile-name"></div></div>';
}

const TEMPLATES = {
  dir: '<div class="tile tile-dir" role="option" tabindex="-1" data-kind="dir" data-key="{{.key}}"' +
    ' data-src="{{.src}}" data-name="{{.name}}">' + CHECK +
    '<div class="tile-thumb"><img class="tile-img" alt="" draggable="false" loading="lazy"></div>' +
    '<div class="tile-name"></div></div>',
  file: fileTemplate('tile-s'),
  filew: fileTemplate('tile-w'),
  fileh: fileTemplate('tile-h'),
  nav: '<span class="crumb {{.nav}}" data-path="{{.path}}" data-dir="{{.dir}}"></span>',
};

/** The kinds of tile, in the order the folder view numbers their shapes. */
export const TILE_KINDS = ['dir', 'file', 'filew', 'fileh'];

// What the client writes of a tile: its opening tag alone, the element the page reads the tile's kind,
// shape and values from before it takes it off the page again. The tile the grid shows is built from
// the whole template (tileTemplate). A folder of 100,000 files crosses into the page and is parsed
// there as half the text and an eighth of the elements it would be whole.
const WRITTEN = Object.fromEntries(TILE_KINDS.map((kind) => {
  const whole = TEMPLATES[kind];
  const opening = whole.slice(0, whole.indexOf('>') + 1).replace(' role="option" tabindex="-1"', '');
  return [kind, opening + '</div>'];
}));

/** The whole HTML template of one kind of tile ("dir", "file", "filew", "fileh"), as the grid shows it. */
export function tileTemplate(kind) {
  return TILE_KINDS.includes(kind) ? TEMPLATES[kind] : '';
}

/**
 * The HTML template the client fills for one kind of tile or path-bar entry; "" for an unknown kind.
 * Every placeholder of the whole template is in it, in the same order.
 */
export function getHtmlTemplate(kind) {
  if (Object.prototype.hasOwnProperty.call(WRITTEN, kind)) return WRITTEN[kind];
  return Object.prototype.hasOwnProperty.call(TEMPLATES, kind) ? TEMPLATES[kind] : '';
}
