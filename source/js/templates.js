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

/** The HTML template of one kind of tile or path-bar entry; "" for an unknown kind. */
export function getHtmlTemplate(kind) {
  return Object.prototype.hasOwnProperty.call(TEMPLATES, kind) ? TEMPLATES[kind] : '';
}
