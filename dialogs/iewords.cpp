// The dialogs' message texts in the languages other than English (English is
// the core's own row): one table per language, 146 texts in message order,
// UTF-8, each writable in its language's code page (Farsi uses the Arabic
// yeh and kaf that code page 1256 holds). An empty text is not stored (the
// Polish row has none for "Rate", which then reads in English).
#include "dialogs/iewords.h"

#include "core/zodizevi.h"
#include "dialogs/iepresetim.h"
#include "dialogs/iopreviews.h"
#include "startup/iestartup.h"
#include "views/ietextformat.h"
#include "views/ievect.h"
#include "views/vizidadview.h"

namespace {
// Position is the key: the text at index i is stored as message i, so a text put in or taken out
// moves all that follow it, and the trailing numbers must be kept in step. An extra text would not
// compile against the declared size, while a short list would end in null pointers, which Fill
// would then dereference. Valore stands at both 11 and 103: two messages may share a word and
// still keep their own slots. Alto at 30 is the top edge; the height is Altezza at 32.
const char* const kItalian[IEMessageCount] = {
    "Anteprima",  // 0
    "Originale",  // 1
    "Risultato",  // 2
    "OK",  // 3
    "Annulla",  // 4
    "Blocca anteprima",  // 5
    "Copia risultato nell'originale",  // 6
    "Contrasto",  // 7
    "Luminosità",  // 8
    "Tonalità",  // 9
    "Saturazione",  // 10
    "Valore",  // 11
    "Colore di base",  // 12
    "Nuovo colore",  // 13
    "Luminanza",  // 14
    "Rosso",  // 15
    "Verde",  // 16
    "Blu",  // 17
    "Valori del filtro",  // 18
    "Predefiniti",  // 19
    "Divisore",  // 20
    "Carica",  // 21
    "Salva",  // 22
    "Equalizzazione",  // 23
    "Soglia",  // 24
    "Equalizza",  // 25
    "Istogramma",  // 26
    "Grigio",  // 27
    "Luce",  // 28
    "Sinistra",  // 29
    "Alto",  // 30
    "Larghezza",  // 31
    "Altezza",  // 32
    "Colore",  // 33
    "Quantità immagine originale",  // 34
    "Lente",  // 35
    "Rifrazione",  // 36
    "Anteprima parametri",  // 37
    "Qualità",  // 38
    "Metodo DCT",  // 39
    "Fattore di smussatura",  // 40
    "Scala di grigi",  // 41
    "Huffman ottimale",  // 42
    "Dimensione originale",  // 43
    "Dimensione compressa",  // 44
    "Avanzate",  // 45
    "Progressivo",  // 46
    "Compressione",  // 47
    "Indice immagine",  // 48
    "Fotometria",  // 49
    "Informazioni documento acquisito",  // 50
    "Nome",  // 51
    "Descrizione",  // 52
    "Nome pagina",  // 53
    "Numero pagina",  // 54
    "di",  // 55
    "Posizione orizz. (pollici)",  // 56
    "Posizione vert. (pollici)",  // 57
    "Colori",  // 58
    "Trasparente",  // 59
    "Colore trasparente",  // 60
    "Interlacciato",  // 61
    "Sfondo",  // 62
    "Posizione orizz.",  // 63
    "Posizione vert.",  // 64
    "Ritardo",  // 65
    "Filtro",  // 66
    "Onda",  // 67
    "Ampiezza",  // 68
    "Lunghezza d'onda",  // 69
    "Fase",  // 70
    "Riflettente",  // 71
    "Filtro utente",  // 72
    "Filtri morfologici",  // 73
    "Dimensione finestra",  // 74
    "Massimo",  // 75
    "Minimo",  // 76
    "Apertura",  // 77
    "Chiusura",  // 78
    "Ruota",  // 79
    "Capovolgi",  // 80
    "Orizzontale",  // 81
    "Verticale",  // 82
    "Immagine nel dominio della frequenza",  // 83
    "Seleziona la regione da pulire",  // 84
    "Cancella",  // 85
    "Reimposta",  // 86
    "Anima",  // 87
    "Carica filtro",  // 88
    "Salva filtro",  // 89
    "Mappa di rilievo",  // 90
    "Stampa",  // 91
    "Margini",  // 92
    "pollici",  // 93
    "Destra",  // 94
    "Basso",  // 95
    "Posizione",  // 96
    "Dimensione",  // 97
    "Normale",  // 98
    "Adatta alla pagina",  // 99
    "Estendi alla pagina",  // 100
    "Dimensione specificata",  // 101
    "Correzione gamma",  // 102
    "Valore",  // 103
    "Imposta stampa",  // 104
    "Margine sinistro",  // 105
    "Margine superiore",  // 106
    "Margine destro",  // 107
    "Margine inferiore",  // 108
    "Posizione/dimensione",  // 109
    "In alto a sinistra",  // 110
    "In alto al centro",  // 111
    "In alto a destra",  // 112
    "Al centro a sinistra",  // 113
    "Centro",  // 114
    "Al centro a destra",  // 115
    "In basso a sinistra",  // 116
    "In basso al centro",  // 117
    "In basso a destra",  // 118
    "Chiudi",  // 119
    "Applica",  // 120
    "Unità di misura",  // 121
    "Unità",  // 122
    "Frequenza",  // 123
    "Tutti i grafici",  // 124
    "Video for Windows",  // 125
    "File",  // 126
    "Mem",  // 127
    "Aggiorna automaticamente l'anteprima con le modifiche selezionate",  // 128
    "Stampa tutto",  // 129
    "Stampa selezionate",  // 130
    "File grafici comuni",  // 131
    "Tutti",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Nitidezza",  // 137
    "Canali",  // 138
    "pixel",  // 139
    "fotogrammi",  // 140
    "bit",  // 141
    "byte",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Adatta",  // 145
};

// Schließen occurs twice: at 78 it is the morphological closing, beside Öffnen at 77, and at 119
// it closes a dialog. Change such texts by index and not by search and replace. Tonwertangleichung
// at 23 names the operation while Angleichen at 25 is the action, and Speichern at 22 is to save
// while Speicher at 127 is memory. The literals are UTF-8, so length in bytes differs from length
// in letters: Größe at 97 has five letters and seven bytes, since ö and ß take two each.
const char* const kGerman[IEMessageCount] = {
    "Vorschau",  // 0
    "Original",  // 1
    "Ergebnis",  // 2
    "OK",  // 3
    "Abbrechen",  // 4
    "Vorschau sperren",  // 5
    "Ergebnis ins Original kopieren",  // 6
    "Kontrast",  // 7
    "Helligkeit",  // 8
    "Farbton",  // 9
    "Sättigung",  // 10
    "Wert",  // 11
    "Grundfarbe",  // 12
    "Neue Farbe",  // 13
    "Leuchtkraft",  // 14
    "Rot",  // 15
    "Grün",  // 16
    "Blau",  // 17
    "Filterwerte",  // 18
    "Vorgaben",  // 19
    "Teiler",  // 20
    "Laden",  // 21
    "Speichern",  // 22
    "Tonwertangleichung",  // 23
    "Schwellenwert",  // 24
    "Angleichen",  // 25
    "Histogramm",  // 26
    "Grau",  // 27
    "Licht",  // 28
    "Links",  // 29
    "Oben",  // 30
    "Breite",  // 31
    "Höhe",  // 32
    "Farbe",  // 33
    "Anteil des Originalbildes",  // 34
    "Linse",  // 35
    "Brechung",  // 36
    "Parametervorschau",  // 37
    "Qualität",  // 38
    "DCT-Verfahren",  // 39
    "Glättungsfaktor",  // 40
    "Graustufen",  // 41
    "Optimaler Huffman",  // 42
    "Originalgröße",  // 43
    "Komprimierte Größe",  // 44
    "Erweitert",  // 45
    "Progressiv",  // 46
    "Komprimierung",  // 47
    "Bildindex",  // 48
    "Fotometrie",  // 49
    "Angaben zum gescannten Dokument",  // 50
    "Name",  // 51
    "Beschreibung",  // 52
    "Seitenname",  // 53
    "Seitennummer",  // 54
    "von",  // 55
    "Horiz. Position (Zoll)",  // 56
    "Vert. Position (Zoll)",  // 57
    "Farben",  // 58
    "Transparent",  // 59
    "Transparente Farbe",  // 60
    "Interlaced",  // 61
    "Hintergrund",  // 62
    "Horiz. Position",  // 63
    "Vert. Position",  // 64
    "Verzögerung",  // 65
    "Filter",  // 66
    "Welle",  // 67
    "Amplitude",  // 68
    "Wellenlänge",  // 69
    "Phase",  // 70
    "Spiegelnd",  // 71
    "Benutzerfilter",  // 72
    "Morphologische Filter",  // 73
    "Fenstergröße",  // 74
    "Maximum",  // 75
    "Minimum",  // 76
    "Öffnen",  // 77
    "Schließen",  // 78
    "Drehen",  // 79
    "Spiegeln",  // 80
    "Horizontal",  // 81
    "Vertikal",  // 82
    "Bild im Frequenzbereich",  // 83
    "Zu bereinigenden Bereich auswählen",  // 84
    "Löschen",  // 85
    "Zurücksetzen",  // 86
    "Animieren",  // 87
    "Filter laden",  // 88
    "Filter speichern",  // 89
    "Relief",  // 90
    "Drucken",  // 91
    "Ränder",  // 92
    "Zoll",  // 93
    "Rechts",  // 94
    "Unten",  // 95
    "Position",  // 96
    "Größe",  // 97
    "Normal",  // 98
    "An Seite anpassen",  // 99
    "Auf Seite strecken",  // 100
    "Angegebene Größe",  // 101
    "Gammakorrektur",  // 102
    "Wert",  // 103
    "Druckeinrichtung",  // 104
    "Linker Rand",  // 105
    "Oberer Rand",  // 106
    "Rechter Rand",  // 107
    "Unterer Rand",  // 108
    "Lage/Größe",  // 109
    "Oben links",  // 110
    "Oben Mitte",  // 111
    "Oben rechts",  // 112
    "Mitte links",  // 113
    "Mitte",  // 114
    "Mitte rechts",  // 115
    "Unten links",  // 116
    "Unten Mitte",  // 117
    "Unten rechts",  // 118
    "Schließen",  // 119
    "Übernehmen",  // 120
    "Maßeinheiten",  // 121
    "Einheiten",  // 122
    "Rate",  // 123
    "Alle Grafiken",  // 124
    "Video for Windows",  // 125
    "Datei",  // 126
    "Speicher",  // 127
    "Aktualisiert die Vorschau automatisch mit den gewählten Änderungen",  // 128
    "Alle drucken",  // 129
    "Auswahl drucken",  // 130
    "Allgemeine Bilddateien",  // 131
    "Alle Dateien",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Schärfen",  // 137
    "Kanäle",  // 138
    "Pixel",  // 139
    "Bilder",  // 140
    "Bit",  // 141
    "Byte",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Einpassen",  // 145
};

// Aceptar at 3 shows that even the OK text is a translated message, so code should not compare a
// caption with "OK". Alto at 32 is the height here, although the same word at 30 in the Italian
// row is the top edge, which is why texts cannot be carried from one row to another by their
// looks. Dots per inch are written ppp at 143. Entries 131 and 132 hold English words; they are
// not empty, so Fill stores them as Spanish texts, and a later change to the English row does not
// reach them.
const char* const kSpanish[IEMessageCount] = {
    "Vista Previa",  // 0
    "Original",  // 1
    "Resultado",  // 2
    "Aceptar",  // 3
    "Cancelar",  // 4
    "Bloquear vista previa",  // 5
    "Copiar resultado al original",  // 6
    "Contraste",  // 7
    "Brillo",  // 8
    "Tono",  // 9
    "Saturación",  // 10
    "Valor",  // 11
    "Color base",  // 12
    "Color nuevo",  // 13
    "Luminosidad",  // 14
    "Rojo",  // 15
    "Verde",  // 16
    "Azul",  // 17
    "Valores del filtro",  // 18
    "Preajustes",  // 19
    "Divisor",  // 20
    "Cargar",  // 21
    "Guardar",  // 22
    "Ecualización",  // 23
    "Umbral",  // 24
    "Ecualizar",  // 25
    "Histograma",  // 26
    "Gris",  // 27
    "Luz",  // 28
    "Izquierda",  // 29
    "Arriba",  // 30
    "Ancho",  // 31
    "Alto",  // 32
    "Color",  // 33
    "Cantidad de imagen original",  // 34
    "Lente",  // 35
    "Refracción",  // 36
    "Vista previa de parámetros",  // 37
    "Calidad",  // 38
    "Método DCT",  // 39
    "Factor de suavizado",  // 40
    "Escala de grises",  // 41
    "Huffman óptimo",  // 42
    "Tamaño original",  // 43
    "Tamaño comprimido",  // 44
    "Avanzado",  // 45
    "Progresivo",  // 46
    "Compresión",  // 47
    "Índice de imagen",  // 48
    "Fotometría",  // 49
    "Información del documento escaneado",  // 50
    "Nombre",  // 51
    "Descripción",  // 52
    "Nombre de página",  // 53
    "Número de página",  // 54
    "de",  // 55
    "Posición horiz. (pulgadas)",  // 56
    "Posición vert. (pulgadas)",  // 57
    "Colores",  // 58
    "Transparente",  // 59
    "Color transparente",  // 60
    "Entrelazado",  // 61
    "Fondo",  // 62
    "Posición horiz.",  // 63
    "Posición vert.",  // 64
    "Retardo",  // 65
    "Filtro",  // 66
    "Onda",  // 67
    "Amplitud",  // 68
    "Longitud de onda",  // 69
    "Fase",  // 70
    "Reflectante",  // 71
    "Filtro de usuario",  // 72
    "Filtros morfológicos",  // 73
    "Tamaño de ventana",  // 74
    "Máximo",  // 75
    "Mínimo",  // 76
    "Apertura",  // 77
    "Cierre",  // 78
    "Girar",  // 79
    "Voltear",  // 80
    "Horizontal",  // 81
    "Vertical",  // 82
    "Imagen en el dominio de la frecuencia",  // 83
    "Seleccione la región a limpiar",  // 84
    "Borrar",  // 85
    "Restablecer",  // 86
    "Animar",  // 87
    "Cargar filtro",  // 88
    "Guardar filtro",  // 89
    "Mapa de relieve",  // 90
    "Imprimir",  // 91
    "Márgenes",  // 92
    "pulgadas",  // 93
    "Derecha",  // 94
    "Abajo",  // 95
    "Posición",  // 96
    "Tamaño",  // 97
    "Normal",  // 98
    "Ajustar a la página",  // 99
    "Estirar a la página",  // 100
    "Tamaño especificado",  // 101
    "Corrección gamma",  // 102
    "Valor",  // 103
    "Configurar impresión",  // 104
    "Margen izquierdo",  // 105
    "Margen superior",  // 106
    "Margen derecho",  // 107
    "Margen inferior",  // 108
    "Ubicación/tamaño",  // 109
    "Arriba a la izquierda",  // 110
    "Arriba al centro",  // 111
    "Arriba a la derecha",  // 112
    "Centro a la izquierda",  // 113
    "Centro",  // 114
    "Centro a la derecha",  // 115
    "Abajo a la izquierda",  // 116
    "Abajo al centro",  // 117
    "Abajo a la derecha",  // 118
    "Cerrar",  // 119
    "Aplicar",  // 120
    "Unidades de medida",  // 121
    "Unidades",  // 122
    "Tasa",  // 123
    "Todos los gráficos",  // 124
    "Video for Windows",  // 125
    "Archivo",  // 126
    "Mem",  // 127
    "Actualiza automáticamente la vista previa con los cambios seleccionados",  // 128
    "Imprimir todo",  // 129
    "Imprimir selección",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Enfocar",  // 137
    "Canales",  // 138
    "píxeles",  // 139
    "fotogramas",  // 140
    "bit",  // 141
    "byte",  // 142
    "ppp",  // 143
    "KB",  // 144
    "Ajustar",  // 145
};

// The short caption at 0 is Prévisualisation, while 5, 37 and 128 speak of the aperçu, so a change
// of term touches four entries. Sur at 55 is the word between a page number and the number of
// pages, as in 2 sur 5, and not a position. Units are localised as well: ppp at 143, octet at 142
// and Ko at 144. At 140 images means the frames of an animation or video, while the image of 34,
// 48 and 83 is the picture itself. Apostrophes are the plain ASCII character.
const char* const kFrench[IEMessageCount] = {
    "Prévisualisation",  // 0
    "Original",  // 1
    "Résultat",  // 2
    "OK",  // 3
    "Annuler",  // 4
    "Verrouiller l'aperçu",  // 5
    "Copier le résultat dans l'original",  // 6
    "Contraste",  // 7
    "Luminosité",  // 8
    "Teinte",  // 9
    "Saturation",  // 10
    "Valeur",  // 11
    "Couleur de base",  // 12
    "Nouvelle couleur",  // 13
    "Luminance",  // 14
    "Rouge",  // 15
    "Vert",  // 16
    "Bleu",  // 17
    "Valeurs du filtre",  // 18
    "Préréglages",  // 19
    "Diviseur",  // 20
    "Charger",  // 21
    "Enregistrer",  // 22
    "Égalisation",  // 23
    "Seuil",  // 24
    "Égaliser",  // 25
    "Histogramme",  // 26
    "Gris",  // 27
    "Lumière",  // 28
    "Gauche",  // 29
    "Haut",  // 30
    "Largeur",  // 31
    "Hauteur",  // 32
    "Couleur",  // 33
    "Proportion de l'image originale",  // 34
    "Lentille",  // 35
    "Réfraction",  // 36
    "Aperçu des paramètres",  // 37
    "Qualité",  // 38
    "Méthode DCT",  // 39
    "Facteur de lissage",  // 40
    "Niveaux de gris",  // 41
    "Huffman optimal",  // 42
    "Taille originale",  // 43
    "Taille compressée",  // 44
    "Avancé",  // 45
    "Progressif",  // 46
    "Compression",  // 47
    "Index de l'image",  // 48
    "Photométrie",  // 49
    "Infos du document numérisé",  // 50
    "Nom",  // 51
    "Description",  // 52
    "Nom de la page",  // 53
    "Numéro de page",  // 54
    "sur",  // 55
    "Position horiz. (pouces)",  // 56
    "Position vert. (pouces)",  // 57
    "Couleurs",  // 58
    "Transparent",  // 59
    "Couleur transparente",  // 60
    "Entrelacé",  // 61
    "Arrière-plan",  // 62
    "Position horiz.",  // 63
    "Position vert.",  // 64
    "Délai",  // 65
    "Filtre",  // 66
    "Vague",  // 67
    "Amplitude",  // 68
    "Longueur d'onde",  // 69
    "Phase",  // 70
    "Réfléchissant",  // 71
    "Filtre utilisateur",  // 72
    "Filtres morphologiques",  // 73
    "Taille de la fenêtre",  // 74
    "Maximum",  // 75
    "Minimum",  // 76
    "Ouverture",  // 77
    "Fermeture",  // 78
    "Rotation",  // 79
    "Retourner",  // 80
    "Horizontal",  // 81
    "Vertical",  // 82
    "Image dans le domaine fréquentiel",  // 83
    "Sélectionnez la zone à nettoyer",  // 84
    "Effacer",  // 85
    "Réinitialiser",  // 86
    "Animer",  // 87
    "Charger un filtre",  // 88
    "Enregistrer le filtre",  // 89
    "Carte de relief",  // 90
    "Imprimer",  // 91
    "Marges",  // 92
    "pouces",  // 93
    "Droite",  // 94
    "Bas",  // 95
    "Position",  // 96
    "Taille",  // 97
    "Normal",  // 98
    "Ajuster à la page",  // 99
    "Étirer sur la page",  // 100
    "Taille indiquée",  // 101
    "Correction gamma",  // 102
    "Valeur",  // 103
    "Configuration de l'impression",  // 104
    "Marge gauche",  // 105
    "Marge haute",  // 106
    "Marge droite",  // 107
    "Marge basse",  // 108
    "Emplacement/taille",  // 109
    "En haut à gauche",  // 110
    "En haut au centre",  // 111
    "En haut à droite",  // 112
    "Au centre à gauche",  // 113
    "Centre",  // 114
    "Au centre à droite",  // 115
    "En bas à gauche",  // 116
    "En bas au centre",  // 117
    "En bas à droite",  // 118
    "Fermer",  // 119
    "Appliquer",  // 120
    "Unités de mesure",  // 121
    "Unités",  // 122
    "Débit",  // 123
    "Tous les graphiques",  // 124
    "Video for Windows",  // 125
    "Fichier",  // 126
    "Mém",  // 127
    "Met à jour automatiquement l'aperçu avec les modifications choisies",  // 128
    "Tout imprimer",  // 129
    "Imprimer la sélection",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Netteté",  // 137
    "Canaux",  // 138
    "pixels",  // 139
    "images",  // 140
    "bit",  // 141
    "octet",  // 142
    "ppp",  // 143
    "Ko",  // 144
    "Ajuster",  // 145
};

// The vocabulary is Brazilian: Salvar at 22 and Arquivo at 126, where European Portuguese has
// Guardar and Ficheiro; new texts should follow it. Entries 110 to 118 form a three by three grid,
// read left to right and from the top row down, so an index is 110 + 3 * row + column: row 1,
// column 2 gives 115, Centro direito. The other rows keep that grid order, and a swap of two texts
// would label the wrong print position without any error from the compiler.
const char* const kPortuguese[IEMessageCount] = {
    "Visualizar",  // 0
    "Original",  // 1
    "Resultado",  // 2
    "OK",  // 3
    "Cancelar",  // 4
    "Bloquear pré-visualização",  // 5
    "Copiar resultado para o original",  // 6
    "Contraste",  // 7
    "Brilho",  // 8
    "Matiz",  // 9
    "Saturação",  // 10
    "Valor",  // 11
    "Cor base",  // 12
    "Nova cor",  // 13
    "Luminosidade",  // 14
    "Vermelho",  // 15
    "Verde",  // 16
    "Azul",  // 17
    "Valores do filtro",  // 18
    "Predefinições",  // 19
    "Divisor",  // 20
    "Carregar",  // 21
    "Salvar",  // 22
    "Equalização",  // 23
    "Limiar",  // 24
    "Equalizar",  // 25
    "Histograma",  // 26
    "Cinza",  // 27
    "Luz",  // 28
    "Esquerda",  // 29
    "Topo",  // 30
    "Largura",  // 31
    "Altura",  // 32
    "Cor",  // 33
    "Quantidade da imagem original",  // 34
    "Lente",  // 35
    "Refração",  // 36
    "Pré-visualização dos parâmetros",  // 37
    "Qualidade",  // 38
    "Método DCT",  // 39
    "Fator de suavização",  // 40
    "Escala de cinza",  // 41
    "Huffman ótimo",  // 42
    "Tamanho original",  // 43
    "Tamanho comprimido",  // 44
    "Avançado",  // 45
    "Progressivo",  // 46
    "Compressão",  // 47
    "Índice da imagem",  // 48
    "Fotometria",  // 49
    "Informações do documento digitalizado",  // 50
    "Nome",  // 51
    "Descrição",  // 52
    "Nome da página",  // 53
    "Número da página",  // 54
    "de",  // 55
    "Posição horiz. (polegadas)",  // 56
    "Posição vert. (polegadas)",  // 57
    "Cores",  // 58
    "Transparente",  // 59
    "Cor transparente",  // 60
    "Entrelaçado",  // 61
    "Fundo",  // 62
    "Posição horiz.",  // 63
    "Posição vert.",  // 64
    "Atraso",  // 65
    "Filtro",  // 66
    "Onda",  // 67
    "Amplitude",  // 68
    "Comprimento de onda",  // 69
    "Fase",  // 70
    "Refletor",  // 71
    "Filtro do usuário",  // 72
    "Filtros morfológicos",  // 73
    "Tamanho da janela",  // 74
    "Máximo",  // 75
    "Mínimo",  // 76
    "Abertura",  // 77
    "Fechamento",  // 78
    "Girar",  // 79
    "Espelhar",  // 80
    "Horizontal",  // 81
    "Vertical",  // 82
    "Imagem no domínio da frequência",  // 83
    "Selecione a região a limpar",  // 84
    "Limpar",  // 85
    "Redefinir",  // 86
    "Animar",  // 87
    "Carregar filtro",  // 88
    "Salvar filtro",  // 89
    "Mapa de relevo",  // 90
    "Imprimir",  // 91
    "Margens",  // 92
    "polegadas",  // 93
    "Direita",  // 94
    "Base",  // 95
    "Posição",  // 96
    "Tamanho",  // 97
    "Normal",  // 98
    "Ajustar à página",  // 99
    "Esticar na página",  // 100
    "Tamanho especificado",  // 101
    "Correção gama",  // 102
    "Valor",  // 103
    "Configurar impressão",  // 104
    "Margem esquerda",  // 105
    "Margem superior",  // 106
    "Margem direita",  // 107
    "Margem inferior",  // 108
    "Local/tamanho",  // 109
    "Superior esquerdo",  // 110
    "Superior central",  // 111
    "Superior direito",  // 112
    "Centro esquerdo",  // 113
    "Centro",  // 114
    "Centro direito",  // 115
    "Inferior esquerdo",  // 116
    "Inferior central",  // 117
    "Inferior direito",  // 118
    "Fechar",  // 119
    "Aplicar",  // 120
    "Unidades de medida",  // 121
    "Unidades",  // 122
    "Taxa",  // 123
    "Todos os gráficos",  // 124
    "Video for Windows",  // 125
    "Arquivo",  // 126
    "Mem",  // 127
    "Atualiza automaticamente a pré-visualização com as alterações escolhidas",  // 128
    "Imprimir tudo",  // 129
    "Imprimir seleção",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Nitidez",  // 137
    "Canais",  // 138
    "pixels",  // 139
    "quadros",  // 140
    "bit",  // 141
    "byte",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Ajustar",  // 145
};

// Πλάτος at 31 is the width, so the amplitude at 68 is written Πλάτος κύματος to tell the two
// apart. Κλείσιμο serves both the morphological closing at 78 and the close button at 119. Entry
// 125 and the colour space and transform names at 133 to 136 stay in Latin letters, as they do in
// the rest of the tables, and so do OK at 3, DCT at 39 and Huffman at 42. A text of this row may
// therefore mix both alphabets, and letters that look alike, such as Greek Α and Latin A, are
// different characters.
const char* const kGreek[IEMessageCount] = {
    "Προεπισκόπηση",  // 0
    "Αρχική",  // 1
    "Αποτέλεσμα",  // 2
    "OK",  // 3
    "Άκυρο",  // 4
    "Κλείδωμα προεπισκόπησης",  // 5
    "Αντιγραφή αποτελέσματος στην αρχική",  // 6
    "Αντίθεση",  // 7
    "Φωτεινότητα",  // 8
    "Απόχρωση",  // 9
    "Κορεσμός",  // 10
    "Τιμή",  // 11
    "Βασικό χρώμα",  // 12
    "Νέο χρώμα",  // 13
    "Λαμπρότητα",  // 14
    "Κόκκινο",  // 15
    "Πράσινο",  // 16
    "Μπλε",  // 17
    "Τιμές φίλτρου",  // 18
    "Προκαθορισμένα",  // 19
    "Διαιρέτης",  // 20
    "Φόρτωση",  // 21
    "Αποθήκευση",  // 22
    "Εξισορρόπηση",  // 23
    "Κατώφλι",  // 24
    "Εξισορρόπηση τόνων",  // 25
    "Ιστόγραμμα",  // 26
    "Γκρι",  // 27
    "Φως",  // 28
    "Αριστερά",  // 29
    "Πάνω",  // 30
    "Πλάτος",  // 31
    "Ύψος",  // 32
    "Χρώμα",  // 33
    "Ποσότητα αρχικής εικόνας",  // 34
    "Φακός",  // 35
    "Διάθλαση",  // 36
    "Προεπισκόπηση παραμέτρων",  // 37
    "Ποιότητα",  // 38
    "Μέθοδος DCT",  // 39
    "Συντελεστής εξομάλυνσης",  // 40
    "Κλίμακα του γκρι",  // 41
    "Βέλτιστο Huffman",  // 42
    "Αρχικό μέγεθος",  // 43
    "Συμπιεσμένο μέγεθος",  // 44
    "Για προχωρημένους",  // 45
    "Προοδευτικό",  // 46
    "Συμπίεση",  // 47
    "Δείκτης εικόνας",  // 48
    "Φωτομετρία",  // 49
    "Στοιχεία σαρωμένου εγγράφου",  // 50
    "Όνομα",  // 51
    "Περιγραφή",  // 52
    "Όνομα σελίδας",  // 53
    "Αριθμός σελίδας",  // 54
    "από",  // 55
    "Οριζ. θέση (ίντσες)",  // 56
    "Κατακ. θέση (ίντσες)",  // 57
    "Χρώματα",  // 58
    "Διαφανές",  // 59
    "Διαφανές χρώμα",  // 60
    "Πεπλεγμένο",  // 61
    "Φόντο",  // 62
    "Οριζ. θέση",  // 63
    "Κατακ. θέση",  // 64
    "Καθυστέρηση",  // 65
    "Φίλτρο",  // 66
    "Κύμα",  // 67
    "Πλάτος κύματος",  // 68
    "Μήκος κύματος",  // 69
    "Φάση",  // 70
    "Ανακλαστικό",  // 71
    "Φίλτρο χρήστη",  // 72
    "Μορφολογικά φίλτρα",  // 73
    "Μέγεθος παραθύρου",  // 74
    "Μέγιστο",  // 75
    "Ελάχιστο",  // 76
    "Άνοιγμα",  // 77
    "Κλείσιμο",  // 78
    "Περιστροφή",  // 79
    "Αναστροφή",  // 80
    "Οριζόντια",  // 81
    "Κατακόρυφα",  // 82
    "Εικόνα στο πεδίο συχνοτήτων",  // 83
    "Επιλέξτε την περιοχή για καθαρισμό",  // 84
    "Απαλοιφή",  // 85
    "Επαναφορά",  // 86
    "Κίνηση",  // 87
    "Φόρτωση φίλτρου",  // 88
    "Αποθήκευση φίλτρου",  // 89
    "Ανάγλυφο",  // 90
    "Εκτύπωση",  // 91
    "Περιθώρια",  // 92
    "ίντσες",  // 93
    "Δεξιά",  // 94
    "Κάτω",  // 95
    "Θέση",  // 96
    "Μέγεθος",  // 97
    "Κανονικό",  // 98
    "Προσαρμογή στη σελίδα",  // 99
    "Επέκταση στη σελίδα",  // 100
    "Καθορισμένο μέγεθος",  // 101
    "Διόρθωση γάμμα",  // 102
    "Τιμή",  // 103
    "Ρύθμιση εκτύπωσης",  // 104
    "Αριστερό περιθώριο",  // 105
    "Επάνω περιθώριο",  // 106
    "Δεξί περιθώριο",  // 107
    "Κάτω περιθώριο",  // 108
    "Θέση/μέγεθος",  // 109
    "Πάνω αριστερά",  // 110
    "Πάνω στο κέντρο",  // 111
    "Πάνω δεξιά",  // 112
    "Κέντρο αριστερά",  // 113
    "Κέντρο",  // 114
    "Κέντρο δεξιά",  // 115
    "Κάτω αριστερά",  // 116
    "Κάτω στο κέντρο",  // 117
    "Κάτω δεξιά",  // 118
    "Κλείσιμο",  // 119
    "Εφαρμογή",  // 120
    "Μονάδες μέτρησης",  // 121
    "Μονάδες",  // 122
    "Ρυθμός",  // 123
    "Όλα τα γραφικά",  // 124
    "Video for Windows",  // 125
    "Αρχείο",  // 126
    "Μνήμη",  // 127
    "Ενημερώνει αυτόματα την προεπισκόπηση με τις αλλαγές που επιλέξατε",  // 128
    "Εκτύπωση όλων",  // 129
    "Εκτύπωση επιλεγμένων",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Όξυνση",  // 137
    "Κανάλια",  // 138
    "pixel",  // 139
    "καρέ",  // 140
    "bit",  // 141
    "byte",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Προσαρμογή",  // 145
};

// Morphological opening and closing have terms of their own, Размыкание at 77 and Замыкание at 78,
// so neither can be confused with Закрыть at 119. The unit КБ at 144 is in Cyrillic letters
// although it looks much like the Latin KB of other rows, so a comparison with "KB" fails; dpi at
// 143 is Latin. Pixels are shortened to пикс. at 139, with the full stop as part of the text.
// Значение appears at 11 and 103, and Параметры печати at 104 is the print set-up, not the
// parameters of 37.
const char* const kRussian[IEMessageCount] = {
    "Просмотр",  // 0
    "Оригинал",  // 1
    "Результат",  // 2
    "OK",  // 3
    "Отмена",  // 4
    "Зафиксировать просмотр",  // 5
    "Копировать результат в оригинал",  // 6
    "Контраст",  // 7
    "Яркость",  // 8
    "Оттенок",  // 9
    "Насыщенность",  // 10
    "Значение",  // 11
    "Основной цвет",  // 12
    "Новый цвет",  // 13
    "Светимость",  // 14
    "Красный",  // 15
    "Зелёный",  // 16
    "Синий",  // 17
    "Значения фильтра",  // 18
    "Наборы",  // 19
    "Делитель",  // 20
    "Загрузить",  // 21
    "Сохранить",  // 22
    "Выравнивание",  // 23
    "Порог",  // 24
    "Выровнять",  // 25
    "Гистограмма",  // 26
    "Серый",  // 27
    "Свет",  // 28
    "Слева",  // 29
    "Сверху",  // 30
    "Ширина",  // 31
    "Высота",  // 32
    "Цвет",  // 33
    "Доля исходного изображения",  // 34
    "Линза",  // 35
    "Преломление",  // 36
    "Просмотр параметров",  // 37
    "Качество",  // 38
    "Метод DCT",  // 39
    "Коэффициент сглаживания",  // 40
    "Оттенки серого",  // 41
    "Оптимальный Хаффман",  // 42
    "Исходный размер",  // 43
    "Сжатый размер",  // 44
    "Дополнительно",  // 45
    "Прогрессивный",  // 46
    "Сжатие",  // 47
    "Номер изображения",  // 48
    "Фотометрия",  // 49
    "Сведения о сканированном документе",  // 50
    "Имя",  // 51
    "Описание",  // 52
    "Имя страницы",  // 53
    "Номер страницы",  // 54
    "из",  // 55
    "Гориз. положение (дюймы)",  // 56
    "Верт. положение (дюймы)",  // 57
    "Цвета",  // 58
    "Прозрачный",  // 59
    "Прозрачный цвет",  // 60
    "Чересстрочный",  // 61
    "Фон",  // 62
    "Гориз. положение",  // 63
    "Верт. положение",  // 64
    "Задержка",  // 65
    "Фильтр",  // 66
    "Волна",  // 67
    "Амплитуда",  // 68
    "Длина волны",  // 69
    "Фаза",  // 70
    "Отражение",  // 71
    "Пользовательский фильтр",  // 72
    "Морфологические фильтры",  // 73
    "Размер окна",  // 74
    "Максимум",  // 75
    "Минимум",  // 76
    "Размыкание",  // 77
    "Замыкание",  // 78
    "Повернуть",  // 79
    "Отразить",  // 80
    "По горизонтали",  // 81
    "По вертикали",  // 82
    "Изображение в частотной области",  // 83
    "Выберите область для очистки",  // 84
    "Очистить",  // 85
    "Сбросить",  // 86
    "Анимировать",  // 87
    "Загрузить фильтр",  // 88
    "Сохранить фильтр",  // 89
    "Карта рельефа",  // 90
    "Печать",  // 91
    "Поля",  // 92
    "дюймы",  // 93
    "Справа",  // 94
    "Снизу",  // 95
    "Положение",  // 96
    "Размер",  // 97
    "Обычный",  // 98
    "По размеру страницы",  // 99
    "Растянуть на страницу",  // 100
    "Заданный размер",  // 101
    "Гамма-коррекция",  // 102
    "Значение",  // 103
    "Параметры печати",  // 104
    "Левое поле",  // 105
    "Верхнее поле",  // 106
    "Правое поле",  // 107
    "Нижнее поле",  // 108
    "Положение/размер",  // 109
    "Вверху слева",  // 110
    "Вверху по центру",  // 111
    "Вверху справа",  // 112
    "В центре слева",  // 113
    "По центру",  // 114
    "В центре справа",  // 115
    "Внизу слева",  // 116
    "Внизу по центру",  // 117
    "Внизу справа",  // 118
    "Закрыть",  // 119
    "Применить",  // 120
    "Единицы измерения",  // 121
    "Единицы",  // 122
    "Частота",  // 123
    "Вся графика",  // 124
    "Video for Windows",  // 125
    "Файл",  // 126
    "Память",  // 127
    "Автоматически обновляет просмотр при выбранных изменениях",  // 128
    "Печатать все",  // 129
    "Печатать выделенные",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Резкость",  // 137
    "Каналы",  // 138
    "пикс.",  // 139
    "кадров",  // 140
    "бит",  // 141
    "байт",  // 142
    "dpi",  // 143
    "КБ",  // 144
    "Вписать",  // 145
};

// Passend at 145 is the short form for fitting an image, and 99 spells out the page variant as
// Passend op pagina. Memory is cut to Geh. at 127, the counterpart of Bestand at 126, and the full
// stop belongs to the text. The kilobyte at 144 has a small k. Opening and Sluiting at 77 and 78
// are nouns for the morphological filters, while Sluiten at 119 is the verb on a button. Inch at
// 93 has the same form as in the brackets of 56 and 57.
const char* const kDutch[IEMessageCount] = {
    "Voorbeeld",  // 0
    "Origineel",  // 1
    "Resultaat",  // 2
    "OK",  // 3
    "Annuleren",  // 4
    "Voorbeeld vergrendelen",  // 5
    "Resultaat naar origineel kopiëren",  // 6
    "Contrast",  // 7
    "Helderheid",  // 8
    "Tint",  // 9
    "Verzadiging",  // 10
    "Waarde",  // 11
    "Basiskleur",  // 12
    "Nieuwe kleur",  // 13
    "Lichtsterkte",  // 14
    "Rood",  // 15
    "Groen",  // 16
    "Blauw",  // 17
    "Filterwaarden",  // 18
    "Voorinstellingen",  // 19
    "Deler",  // 20
    "Laden",  // 21
    "Opslaan",  // 22
    "Egalisatie",  // 23
    "Drempel",  // 24
    "Egaliseren",  // 25
    "Histogram",  // 26
    "Grijs",  // 27
    "Licht",  // 28
    "Links",  // 29
    "Boven",  // 30
    "Breedte",  // 31
    "Hoogte",  // 32
    "Kleur",  // 33
    "Aandeel originele afbeelding",  // 34
    "Lens",  // 35
    "Breking",  // 36
    "Voorbeeld van parameters",  // 37
    "Kwaliteit",  // 38
    "DCT-methode",  // 39
    "Afvlakkingsfactor",  // 40
    "Grijswaarden",  // 41
    "Optimale Huffman",  // 42
    "Oorspronkelijke grootte",  // 43
    "Gecomprimeerde grootte",  // 44
    "Geavanceerd",  // 45
    "Progressief",  // 46
    "Compressie",  // 47
    "Afbeeldingsindex",  // 48
    "Fotometrie",  // 49
    "Gegevens gescand document",  // 50
    "Naam",  // 51
    "Beschrijving",  // 52
    "Paginanaam",  // 53
    "Paginanummer",  // 54
    "van",  // 55
    "Horiz. positie (inch)",  // 56
    "Vert. positie (inch)",  // 57
    "Kleuren",  // 58
    "Transparant",  // 59
    "Transparante kleur",  // 60
    "Geïnterlinieerd",  // 61
    "Achtergrond",  // 62
    "Horiz. positie",  // 63
    "Vert. positie",  // 64
    "Vertraging",  // 65
    "Filter",  // 66
    "Golf",  // 67
    "Amplitude",  // 68
    "Golflengte",  // 69
    "Fase",  // 70
    "Weerspiegelend",  // 71
    "Gebruikersfilter",  // 72
    "Morfologische filters",  // 73
    "Venstergrootte",  // 74
    "Maximum",  // 75
    "Minimum",  // 76
    "Opening",  // 77
    "Sluiting",  // 78
    "Draaien",  // 79
    "Spiegelen",  // 80
    "Horizontaal",  // 81
    "Verticaal",  // 82
    "Afbeelding in het frequentiedomein",  // 83
    "Selecteer het te reinigen gebied",  // 84
    "Wissen",  // 85
    "Herstellen",  // 86
    "Animeren",  // 87
    "Filter laden",  // 88
    "Filter opslaan",  // 89
    "Reliëfkaart",  // 90
    "Afdrukken",  // 91
    "Marges",  // 92
    "inch",  // 93
    "Rechts",  // 94
    "Onder",  // 95
    "Positie",  // 96
    "Grootte",  // 97
    "Normaal",  // 98
    "Passend op pagina",  // 99
    "Uitrekken tot pagina",  // 100
    "Opgegeven grootte",  // 101
    "Gammacorrectie",  // 102
    "Waarde",  // 103
    "Afdrukinstelling",  // 104
    "Linkermarge",  // 105
    "Bovenmarge",  // 106
    "Rechtermarge",  // 107
    "Ondermarge",  // 108
    "Plaats/grootte",  // 109
    "Linksboven",  // 110
    "Midden boven",  // 111
    "Rechtsboven",  // 112
    "Midden links",  // 113
    "Midden",  // 114
    "Midden rechts",  // 115
    "Linksonder",  // 116
    "Midden onder",  // 117
    "Rechtsonder",  // 118
    "Sluiten",  // 119
    "Toepassen",  // 120
    "Maateenheden",  // 121
    "Eenheden",  // 122
    "Snelheid",  // 123
    "Alle afbeeldingen",  // 124
    "Video for Windows",  // 125
    "Bestand",  // 126
    "Geh.",  // 127
    "Werkt het voorbeeld automatisch bij met de gekozen wijzigingen",  // 128
    "Alles afdrukken",  // 129
    "Selectie afdrukken",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Verscherpen",  // 137
    "Kanalen",  // 138
    "pixels",  // 139
    "frames",  // 140
    "bit",  // 141
    "byte",  // 142
    "dpi",  // 143
    "kB",  // 144
    "Passend",  // 145
};

// The caption at 0 is the short Granska, while 5, 37 and 128 use the full word for a preview.
// Vågr. and Lodr. at 56, 57, 63 and 64 abbreviate Vågrätt and Lodrätt of 81 and 82, so these six
// entries should be changed together; Våg at 67 is a wave and has nothing to do with them. Läs in
// is a verb of two words, at 21 alone and at 88 with its object. The edges are Överkant at 30 and
// Nederkant at 95, and the print margins at 106 and 108 are worded differently.
const char* const kSwedish[IEMessageCount] = {
    "Granska",  // 0
    "Original",  // 1
    "Resultat",  // 2
    "OK",  // 3
    "Avbryt",  // 4
    "Lås förhandsgranskning",  // 5
    "Kopiera resultat till original",  // 6
    "Kontrast",  // 7
    "Ljusstyrka",  // 8
    "Nyans",  // 9
    "Mättnad",  // 10
    "Värde",  // 11
    "Grundfärg",  // 12
    "Ny färg",  // 13
    "Luminans",  // 14
    "Röd",  // 15
    "Grön",  // 16
    "Blå",  // 17
    "Filtervärden",  // 18
    "Förval",  // 19
    "Divisor",  // 20
    "Läs in",  // 21
    "Spara",  // 22
    "Utjämning",  // 23
    "Tröskel",  // 24
    "Utjämna",  // 25
    "Histogram",  // 26
    "Grå",  // 27
    "Ljus",  // 28
    "Vänster",  // 29
    "Överkant",  // 30
    "Bredd",  // 31
    "Höjd",  // 32
    "Färg",  // 33
    "Andel av originalbilden",  // 34
    "Lins",  // 35
    "Brytning",  // 36
    "Förhandsgranska parametrar",  // 37
    "Kvalitet",  // 38
    "DCT-metod",  // 39
    "Utjämningsfaktor",  // 40
    "Gråskala",  // 41
    "Optimal Huffman",  // 42
    "Originalstorlek",  // 43
    "Komprimerad storlek",  // 44
    "Avancerat",  // 45
    "Progressiv",  // 46
    "Komprimering",  // 47
    "Bildindex",  // 48
    "Fotometri",  // 49
    "Info om skannat dokument",  // 50
    "Namn",  // 51
    "Beskrivning",  // 52
    "Sidnamn",  // 53
    "Sidnummer",  // 54
    "av",  // 55
    "Vågr. position (tum)",  // 56
    "Lodr. position (tum)",  // 57
    "Färger",  // 58
    "Genomskinlig",  // 59
    "Genomskinlig färg",  // 60
    "Sammanflätad",  // 61
    "Bakgrund",  // 62
    "Vågr. position",  // 63
    "Lodr. position",  // 64
    "Fördröjning",  // 65
    "Filter",  // 66
    "Våg",  // 67
    "Amplitud",  // 68
    "Våglängd",  // 69
    "Fas",  // 70
    "Reflekterande",  // 71
    "Användarfilter",  // 72
    "Morfologiska filter",  // 73
    "Fönsterstorlek",  // 74
    "Maximum",  // 75
    "Minimum",  // 76
    "Öppning",  // 77
    "Stängning",  // 78
    "Rotera",  // 79
    "Vänd",  // 80
    "Vågrätt",  // 81
    "Lodrätt",  // 82
    "Bild i frekvensplanet",  // 83
    "Markera området som ska rensas",  // 84
    "Rensa",  // 85
    "Återställ",  // 86
    "Animera",  // 87
    "Läs in filter",  // 88
    "Spara filter",  // 89
    "Reliefkarta",  // 90
    "Skriv ut",  // 91
    "Marginaler",  // 92
    "tum",  // 93
    "Höger",  // 94
    "Nederkant",  // 95
    "Position",  // 96
    "Storlek",  // 97
    "Normal",  // 98
    "Anpassa till sidan",  // 99
    "Sträck ut till sidan",  // 100
    "Angiven storlek",  // 101
    "Gammakorrigering",  // 102
    "Värde",  // 103
    "Utskriftsformat",  // 104
    "Vänstermarginal",  // 105
    "Övre marginal",  // 106
    "Högermarginal",  // 107
    "Nedre marginal",  // 108
    "Placering/storlek",  // 109
    "Överst till vänster",  // 110
    "Överst i mitten",  // 111
    "Överst till höger",  // 112
    "Mitten till vänster",  // 113
    "Mitten",  // 114
    "Mitten till höger",  // 115
    "Nederst till vänster",  // 116
    "Nederst i mitten",  // 117
    "Nederst till höger",  // 118
    "Stäng",  // 119
    "Verkställ",  // 120
    "Måttenheter",  // 121
    "Enheter",  // 122
    "Hastighet",  // 123
    "All grafik",  // 124
    "Video for Windows",  // 125
    "Fil",  // 126
    "Minne",  // 127
    "Uppdaterar förhandsgranskningen automatiskt med de ändringar du valt",  // 128
    "Skriv ut alla",  // 129
    "Skriv ut markerade",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Skärpa",  // 137
    "Kanaler",  // 138
    "bildpunkter",  // 139
    "bildrutor",  // 140
    "bit",  // 141
    "byte",  // 142
    "dpi",  // 143
    "kB",  // 144
    "Anpassa",  // 145
};

// The empty string at 123 is a placeholder and has to keep its line. Without it, the texts of 124
// to 145 would move down by one and the last element would become a null pointer. Filling it in is
// enough to give Polish its own text, as nothing else marks the gap. Entries 56 and 57 are 63 and
// 64 with the unit in brackets added, so a new wording for a position belongs in both pairs. Z at
// 55 is a whole message, the word between a page number and the total.
const char* const kPolish[IEMessageCount] = {
    "Podgląd",  // 0
    "Oryginał",  // 1
    "Wynik",  // 2
    "OK",  // 3
    "Anuluj",  // 4
    "Zablokuj podgląd",  // 5
    "Kopiuj wynik do oryginału",  // 6
    "Kontrast",  // 7
    "Jasność",  // 8
    "Barwa",  // 9
    "Nasycenie",  // 10
    "Wartość",  // 11
    "Kolor bazowy",  // 12
    "Nowy kolor",  // 13
    "Luminancja",  // 14
    "Czerwony",  // 15
    "Zielony",  // 16
    "Niebieski",  // 17
    "Wartości filtra",  // 18
    "Ustawienia wstępne",  // 19
    "Dzielnik",  // 20
    "Wczytaj",  // 21
    "Zapisz",  // 22
    "Wyrównanie",  // 23
    "Próg",  // 24
    "Wyrównaj",  // 25
    "Histogram",  // 26
    "Szary",  // 27
    "Światło",  // 28
    "Lewo",  // 29
    "Góra",  // 30
    "Szerokość",  // 31
    "Wysokość",  // 32
    "Kolor",  // 33
    "Udział obrazu oryginalnego",  // 34
    "Soczewka",  // 35
    "Załamanie",  // 36
    "Podgląd parametrów",  // 37
    "Jakość",  // 38
    "Metoda DCT",  // 39
    "Współczynnik wygładzania",  // 40
    "Skala szarości",  // 41
    "Optymalny Huffman",  // 42
    "Rozmiar oryginalny",  // 43
    "Rozmiar po kompresji",  // 44
    "Zaawansowane",  // 45
    "Progresywny",  // 46
    "Kompresja",  // 47
    "Indeks obrazu",  // 48
    "Fotometria",  // 49
    "Informacje o zeskanowanym dokumencie",  // 50
    "Nazwa",  // 51
    "Opis",  // 52
    "Nazwa strony",  // 53
    "Numer strony",  // 54
    "z",  // 55
    "Poz. pozioma (cale)",  // 56
    "Poz. pionowa (cale)",  // 57
    "Kolory",  // 58
    "Przezroczysty",  // 59
    "Kolor przezroczysty",  // 60
    "Z przeplotem",  // 61
    "Tło",  // 62
    "Poz. pozioma",  // 63
    "Poz. pionowa",  // 64
    "Opóźnienie",  // 65
    "Filtr",  // 66
    "Fala",  // 67
    "Amplituda",  // 68
    "Długość fali",  // 69
    "Faza",  // 70
    "Odbijający",  // 71
    "Filtr użytkownika",  // 72
    "Filtry morfologiczne",  // 73
    "Rozmiar okna",  // 74
    "Maksimum",  // 75
    "Minimum",  // 76
    "Otwarcie",  // 77
    "Zamknięcie",  // 78
    "Obróć",  // 79
    "Odwróć",  // 80
    "W poziomie",  // 81
    "W pionie",  // 82
    "Obraz w dziedzinie częstotliwości",  // 83
    "Zaznacz obszar do oczyszczenia",  // 84
    "Wyczyść",  // 85
    "Resetuj",  // 86
    "Animuj",  // 87
    "Wczytaj filtr",  // 88
    "Zapisz filtr",  // 89
    "Mapa wypukłości",  // 90
    "Drukuj",  // 91
    "Marginesy",  // 92
    "cale",  // 93
    "Prawo",  // 94
    "Dół",  // 95
    "Położenie",  // 96
    "Rozmiar",  // 97
    "Normalny",  // 98
    "Dopasuj do strony",  // 99
    "Rozciągnij na stronę",  // 100
    "Podany rozmiar",  // 101
    "Korekcja gamma",  // 102
    "Wartość",  // 103
    "Ustawienia wydruku",  // 104
    "Lewy margines",  // 105
    "Górny margines",  // 106
    "Prawy margines",  // 107
    "Dolny margines",  // 108
    "Położenie/rozmiar",  // 109
    "U góry z lewej",  // 110
    "U góry pośrodku",  // 111
    "U góry z prawej",  // 112
    "Pośrodku z lewej",  // 113
    "Środek",  // 114
    "Pośrodku z prawej",  // 115
    "U dołu z lewej",  // 116
    "U dołu pośrodku",  // 117
    "U dołu z prawej",  // 118
    "Zamknij",  // 119
    "Zastosuj",  // 120
    "Jednostki miary",  // 121
    "Jednostki",  // 122
    "",  // 123
    "Cała grafika",  // 124
    "Video for Windows",  // 125
    "Plik",  // 126
    "Pam.",  // 127
    "Automatycznie aktualizuje podgląd o wybrane zmiany",  // 128
    "Drukuj wszystko",  // 129
    "Drukuj zaznaczone",  // 130
    "Pliki graficzne",  // 131
    "Wszystkie pliki",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Wyostrz",  // 137
    "Kanały",  // 138
    "piksele",  // 139
    "klatki",  // 140
    "bit",  // 141
    "bajt",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Dopasuj",  // 145
};

// A single character can be a complete message, as 幅 at 31 or 値 at 11 and 103. In UTF-8 幅 is the
// three bytes E5 B9 85, so the first byte that Fill looks at is not zero and the text is stored.
// The equalise texts differ by a verb ending: 均等化 at 23 is the noun, 均等化する at 25 the action. Page
// counts use a slash at 55, which suits the word order better than a word for "of". The brackets
// at 56 and 57 are ASCII, with a space before them.
const char* const kJapanese[IEMessageCount] = {
    "プレビュー",  // 0
    "オリジナル",  // 1
    "結果",  // 2
    "OK",  // 3
    "キャンセル",  // 4
    "プレビューを固定",  // 5
    "結果をオリジナルにコピー",  // 6
    "コントラスト",  // 7
    "明るさ",  // 8
    "色相",  // 9
    "彩度",  // 10
    "値",  // 11
    "基本色",  // 12
    "新しい色",  // 13
    "輝度",  // 14
    "赤",  // 15
    "緑",  // 16
    "青",  // 17
    "フィルタ値",  // 18
    "プリセット",  // 19
    "除数",  // 20
    "読み込み",  // 21
    "保存",  // 22
    "均等化",  // 23
    "しきい値",  // 24
    "均等化する",  // 25
    "ヒストグラム",  // 26
    "グレー",  // 27
    "明度",  // 28
    "左",  // 29
    "上",  // 30
    "幅",  // 31
    "高さ",  // 32
    "色",  // 33
    "元の画像の割合",  // 34
    "レンズ",  // 35
    "屈折",  // 36
    "パラメータのプレビュー",  // 37
    "品質",  // 38
    "DCT 方式",  // 39
    "スムージング係数",  // 40
    "グレースケール",  // 41
    "最適ハフマン",  // 42
    "元のサイズ",  // 43
    "圧縮後のサイズ",  // 44
    "詳細設定",  // 45
    "プログレッシブ",  // 46
    "圧縮",  // 47
    "画像番号",  // 48
    "測光方式",  // 49
    "スキャン文書の情報",  // 50
    "名前",  // 51
    "説明",  // 52
    "ページ名",  // 53
    "ページ番号",  // 54
    "/",  // 55
    "水平位置 (インチ)",  // 56
    "垂直位置 (インチ)",  // 57
    "色数",  // 58
    "透明",  // 59
    "透明色",  // 60
    "インターレース",  // 61
    "背景",  // 62
    "水平位置",  // 63
    "垂直位置",  // 64
    "遅延時間",  // 65
    "フィルタ",  // 66
    "波",  // 67
    "振幅",  // 68
    "波長",  // 69
    "位相",  // 70
    "反射",  // 71
    "ユーザー フィルタ",  // 72
    "モルフォロジー フィルタ",  // 73
    "ウィンドウ サイズ",  // 74
    "最大",  // 75
    "最小",  // 76
    "オープニング",  // 77
    "クロージング",  // 78
    "回転",  // 79
    "反転",  // 80
    "水平",  // 81
    "垂直",  // 82
    "周波数領域の画像",  // 83
    "消去する領域を選択してください",  // 84
    "クリア",  // 85
    "リセット",  // 86
    "アニメーション",  // 87
    "フィルタの読み込み",  // 88
    "フィルタの保存",  // 89
    "バンプ マップ",  // 90
    "印刷",  // 91
    "余白",  // 92
    "インチ",  // 93
    "右",  // 94
    "下",  // 95
    "位置",  // 96
    "サイズ",  // 97
    "標準",  // 98
    "ページに合わせる",  // 99
    "ページに引き伸ばす",  // 100
    "指定サイズ",  // 101
    "ガンマ補正",  // 102
    "値",  // 103
    "印刷設定",  // 104
    "左余白",  // 105
    "上余白",  // 106
    "右余白",  // 107
    "下余白",  // 108
    "位置/サイズ",  // 109
    "左上",  // 110
    "中央上",  // 111
    "右上",  // 112
    "左中央",  // 113
    "中央",  // 114
    "右中央",  // 115
    "左下",  // 116
    "中央下",  // 117
    "右下",  // 118
    "閉じる",  // 119
    "適用",  // 120
    "単位系",  // 121
    "単位",  // 122
    "レート",  // 123
    "すべてのグラフィックス",  // 124
    "Video for Windows",  // 125
    "ファイル",  // 126
    "メモリ",  // 127
    "選択した変更でプレビューを自動的に更新します",  // 128
    "すべて印刷",  // 129
    "選択したものを印刷",  // 130
    "共通のイメージファイル",  // 131
    "すべてのファイル",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "シャープ",  // 137
    "チャンネル",  // 138
    "ピクセル",  // 139
    "フレーム",  // 140
    "ビット",  // 141
    "バイト",  // 142
    "dpi",  // 143
    "KB",  // 144
    "全体表示",  // 145
};

// Cancel is Storno at 4, the customary word in Czech dialogs. The horizontal position is shortened
// to Vodor. at 56 and 63, while the vertical one is written out at 57 and 64. Otevření and
// Uzavření at 77 and 78 are the morphological operations; the close button at 119 is Zavřít.
// Poloha at 96 is a position in coordinates, and 109 uses Umístění for the placing on the page, so
// the two are not interchangeable. The texts at 110 to 118 put the side before the height in the
// corners, but the height first at 111 and 117.
const char* const kCzech[IEMessageCount] = {
    "Náhled",  // 0
    "Originál",  // 1
    "Výsledek",  // 2
    "OK",  // 3
    "Storno",  // 4
    "Zamknout náhled",  // 5
    "Kopírovat výsledek do originálu",  // 6
    "Kontrast",  // 7
    "Jas",  // 8
    "Odstín",  // 9
    "Sytost",  // 10
    "Hodnota",  // 11
    "Základní barva",  // 12
    "Nová barva",  // 13
    "Svítivost",  // 14
    "Červená",  // 15
    "Zelená",  // 16
    "Modrá",  // 17
    "Hodnoty filtru",  // 18
    "Předvolby",  // 19
    "Dělitel",  // 20
    "Načíst",  // 21
    "Uložit",  // 22
    "Vyrovnání",  // 23
    "Práh",  // 24
    "Vyrovnat",  // 25
    "Histogram",  // 26
    "Šedá",  // 27
    "Světlo",  // 28
    "Vlevo",  // 29
    "Nahoře",  // 30
    "Šířka",  // 31
    "Výška",  // 32
    "Barva",  // 33
    "Podíl původního obrázku",  // 34
    "Čočka",  // 35
    "Lom",  // 36
    "Náhled parametrů",  // 37
    "Kvalita",  // 38
    "Metoda DCT",  // 39
    "Faktor vyhlazení",  // 40
    "Stupně šedi",  // 41
    "Optimální Huffman",  // 42
    "Původní velikost",  // 43
    "Komprimovaná velikost",  // 44
    "Upřesnit",  // 45
    "Progresivní",  // 46
    "Komprese",  // 47
    "Index obrázku",  // 48
    "Fotometrie",  // 49
    "Údaje o naskenovaném dokumentu",  // 50
    "Název",  // 51
    "Popis",  // 52
    "Název stránky",  // 53
    "Číslo stránky",  // 54
    "z",  // 55
    "Vodor. poloha (palce)",  // 56
    "Svislá poloha (palce)",  // 57
    "Barvy",  // 58
    "Průhledný",  // 59
    "Průhledná barva",  // 60
    "Prokládaný",  // 61
    "Pozadí",  // 62
    "Vodor. poloha",  // 63
    "Svislá poloha",  // 64
    "Prodleva",  // 65
    "Filtr",  // 66
    "Vlna",  // 67
    "Amplituda",  // 68
    "Vlnová délka",  // 69
    "Fáze",  // 70
    "Odrazný",  // 71
    "Uživatelský filtr",  // 72
    "Morfologické filtry",  // 73
    "Velikost okna",  // 74
    "Maximum",  // 75
    "Minimum",  // 76
    "Otevření",  // 77
    "Uzavření",  // 78
    "Otočit",  // 79
    "Převrátit",  // 80
    "Vodorovně",  // 81
    "Svisle",  // 82
    "Obrázek ve frekvenční oblasti",  // 83
    "Vyberte oblast k vyčištění",  // 84
    "Vymazat",  // 85
    "Obnovit",  // 86
    "Animovat",  // 87
    "Načíst filtr",  // 88
    "Uložit filtr",  // 89
    "Reliéfní mapa",  // 90
    "Tisk",  // 91
    "Okraje",  // 92
    "palce",  // 93
    "Vpravo",  // 94
    "Dole",  // 95
    "Poloha",  // 96
    "Velikost",  // 97
    "Normální",  // 98
    "Přizpůsobit stránce",  // 99
    "Roztáhnout na stránku",  // 100
    "Zadaná velikost",  // 101
    "Korekce gama",  // 102
    "Hodnota",  // 103
    "Nastavení tisku",  // 104
    "Levý okraj",  // 105
    "Horní okraj",  // 106
    "Pravý okraj",  // 107
    "Dolní okraj",  // 108
    "Umístění/velikost",  // 109
    "Vlevo nahoře",  // 110
    "Nahoře uprostřed",  // 111
    "Vpravo nahoře",  // 112
    "Vlevo uprostřed",  // 113
    "Střed",  // 114
    "Vpravo uprostřed",  // 115
    "Vlevo dole",  // 116
    "Dole uprostřed",  // 117
    "Vpravo dole",  // 118
    "Zavřít",  // 119
    "Použít",  // 120
    "Měrné jednotky",  // 121
    "Jednotky",  // 122
    "Rychlost",  // 123
    "Veškerá grafika",  // 124
    "Video for Windows",  // 125
    "Soubor",  // 126
    "Pam.",  // 127
    "Automaticky aktualizuje náhled podle zvolených změn",  // 128
    "Tisknout vše",  // 129
    "Tisknout vybrané",  // 130
    "Grafické soubory",  // 131
    "Všechny soubory",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Zaostřit",  // 137
    "Kanály",  // 138
    "pixely",  // 139
    "snímky",  // 140
    "bit",  // 141
    "bajt",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Přizpůsobit",  // 145
};

// The units at 139 to 142, pikseliä, kehystä, bittiä and tavua, are in the partitive case, the
// form Finnish uses after a number; as headings on their own they would need the basic form. The
// kilobyte is kt at 144. Ylä at 30 and Ala at 95 are prefix forms, and the same stems begin the
// margins at 106 and 108 and the grid texts at 110 to 112 and 116 to 118. Suodin is the term for a
// filter in 18, 66, 72, 73, 88 and 89, so a change of term has to visit all of them.
const char* const kFinnish[IEMessageCount] = {
    "Esikatselu",  // 0
    "Alkuperäinen",  // 1
    "Tulos",  // 2
    "OK",  // 3
    "Peruuta",  // 4
    "Lukitse esikatselu",  // 5
    "Kopioi tulos alkuperäiseen",  // 6
    "Kontrasti",  // 7
    "Kirkkaus",  // 8
    "Sävy",  // 9
    "Kylläisyys",  // 10
    "Arvo",  // 11
    "Perusväri",  // 12
    "Uusi väri",  // 13
    "Valoisuus",  // 14
    "Punainen",  // 15
    "Vihreä",  // 16
    "Sininen",  // 17
    "Suodinarvot",  // 18
    "Esiasetukset",  // 19
    "Jakaja",  // 20
    "Lataa",  // 21
    "Tallenna",  // 22
    "Tasoitus",  // 23
    "Kynnys",  // 24
    "Tasoita",  // 25
    "Histogrammi",  // 26
    "Harmaa",  // 27
    "Valo",  // 28
    "Vasen",  // 29
    "Ylä",  // 30
    "Leveys",  // 31
    "Korkeus",  // 32
    "Väri",  // 33
    "Alkuperäisen kuvan osuus",  // 34
    "Linssi",  // 35
    "Taittuminen",  // 36
    "Parametrien esikatselu",  // 37
    "Laatu",  // 38
    "DCT-menetelmä",  // 39
    "Pehmennyskerroin",  // 40
    "Harmaasävy",  // 41
    "Optimaalinen Huffman",  // 42
    "Alkuperäinen koko",  // 43
    "Pakattu koko",  // 44
    "Lisäasetukset",  // 45
    "Progressiivinen",  // 46
    "Pakkaus",  // 47
    "Kuvan indeksi",  // 48
    "Fotometria",  // 49
    "Skannatun asiakirjan tiedot",  // 50
    "Nimi",  // 51
    "Kuvaus",  // 52
    "Sivun nimi",  // 53
    "Sivunumero",  // 54
    "/",  // 55
    "Vaakasijainti (tuumaa)",  // 56
    "Pystysijainti (tuumaa)",  // 57
    "Värit",  // 58
    "Läpinäkyvä",  // 59
    "Läpinäkyvä väri",  // 60
    "Lomitettu",  // 61
    "Tausta",  // 62
    "Vaakasijainti",  // 63
    "Pystysijainti",  // 64
    "Viive",  // 65
    "Suodin",  // 66
    "Aalto",  // 67
    "Amplitudi",  // 68
    "Aallonpituus",  // 69
    "Vaihe",  // 70
    "Heijastava",  // 71
    "Käyttäjän suodin",  // 72
    "Morfologiset suotimet",  // 73
    "Ikkunan koko",  // 74
    "Suurin",  // 75
    "Pienin",  // 76
    "Avaus",  // 77
    "Sulkeminen",  // 78
    "Kierrä",  // 79
    "Käännä",  // 80
    "Vaakasuunta",  // 81
    "Pystysuunta",  // 82
    "Kuva taajuustasossa",  // 83
    "Valitse puhdistettava alue",  // 84
    "Tyhjennä",  // 85
    "Palauta",  // 86
    "Animoi",  // 87
    "Lataa suodin",  // 88
    "Tallenna suodin",  // 89
    "Kohokuvio",  // 90
    "Tulosta",  // 91
    "Reunukset",  // 92
    "tuumaa",  // 93
    "Oikea",  // 94
    "Ala",  // 95
    "Sijainti",  // 96
    "Koko",  // 97
    "Normaali",  // 98
    "Sovita sivulle",  // 99
    "Venytä sivulle",  // 100
    "Määritetty koko",  // 101
    "Gammakorjaus",  // 102
    "Arvo",  // 103
    "Tulostusasetukset",  // 104
    "Vasen reunus",  // 105
    "Yläreunus",  // 106
    "Oikea reunus",  // 107
    "Alareunus",  // 108
    "Sijainti/koko",  // 109
    "Ylävasen",  // 110
    "Yläkeski",  // 111
    "Yläoikea",  // 112
    "Keskivasen",  // 113
    "Keski",  // 114
    "Keskioikea",  // 115
    "Alavasen",  // 116
    "Alakeski",  // 117
    "Alaoikea",  // 118
    "Sulje",  // 119
    "Käytä",  // 120
    "Mittayksiköt",  // 121
    "Yksiköt",  // 122
    "Nopeus",  // 123
    "Kaikki grafiikka",  // 124
    "Video for Windows",  // 125
    "Tiedosto",  // 126
    "Muisti",  // 127
    "Päivittää esikatselun automaattisesti valitsemillasi muutoksilla",  // 128
    "Tulosta kaikki",  // 129
    "Tulosta valitut",  // 130
    "Yleisimmät grafiikkatiedostot",  // 131
    "Kaikki tiedostot",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Terävöitä",  // 137
    "Kanavat",  // 138
    "pikseliä",  // 139
    "kehystä",  // 140
    "bittiä",  // 141
    "tavua",  // 142
    "dpi",  // 143
    "kt",  // 144
    "Sovita",  // 145
};

// The strings are kept in logical order, first letter first, and a right-to-left editor may draw
// the quotes, commas and index comments in another order than the bytes have. Parts of compound
// words are separated by an ordinary space, as in the two words at 0. A search typed with the
// Persian forms of yeh and kaf will not find these texts, because those are other characters than
// the Arabic ones used here. The text of 78 and 119 is the same, for the morphological closing and
// the close button, and 11 and 103 also share one word.
const char* const kFarsi[IEMessageCount] = {
    "پيش نمايش",  // 0
    "اصلي",  // 1
    "نتيجه",  // 2
    "تاييد",  // 3
    "انصراف",  // 4
    "قفل پيش نمايش",  // 5
    "كپي نتيجه روي اصلي",  // 6
    "كنتراست",  // 7
    "روشنايي",  // 8
    "فام",  // 9
    "اشباع",  // 10
    "مقدار",  // 11
    "رنگ پايه",  // 12
    "رنگ جديد",  // 13
    "درخشندگي",  // 14
    "قرمز",  // 15
    "سبز",  // 16
    "آبي",  // 17
    "مقادير فيلتر",  // 18
    "پيش تنظيم ها",  // 19
    "مقسوم عليه",  // 20
    "بارگذاري",  // 21
    "ذخيره",  // 22
    "يكنواخت سازي",  // 23
    "آستانه",  // 24
    "يكنواخت كردن",  // 25
    "هيستوگرام",  // 26
    "خاكستري",  // 27
    "نور",  // 28
    "چپ",  // 29
    "بالا",  // 30
    "عرض",  // 31
    "ارتفاع",  // 32
    "رنگ",  // 33
    "مقدار تصوير اصلي",  // 34
    "عدسي",  // 35
    "شكست نور",  // 36
    "پيش نمايش پارامترها",  // 37
    "كيفيت",  // 38
    "روش DCT",  // 39
    "ضريب هموارسازي",  // 40
    "سطوح خاكستري",  // 41
    "هافمن بهينه",  // 42
    "اندازه اصلي",  // 43
    "اندازه فشرده",  // 44
    "پيشرفته",  // 45
    "تدريجي",  // 46
    "فشرده سازي",  // 47
    "شماره تصوير",  // 48
    "نورسنجي",  // 49
    "اطلاعات سند اسكن شده",  // 50
    "نام",  // 51
    "توضيحات",  // 52
    "نام صفحه",  // 53
    "شماره صفحه",  // 54
    "از",  // 55
    "موقعيت افقي (اينچ)",  // 56
    "موقعيت عمودي (اينچ)",  // 57
    "رنگ ها",  // 58
    "شفاف",  // 59
    "رنگ شفاف",  // 60
    "درهم",  // 61
    "پس زمينه",  // 62
    "موقعيت افقي",  // 63
    "موقعيت عمودي",  // 64
    "زمان تاخير",  // 65
    "فيلتر",  // 66
    "موج",  // 67
    "دامنه",  // 68
    "طول موج",  // 69
    "فاز",  // 70
    "بازتابي",  // 71
    "فيلتر كاربر",  // 72
    "فيلترهاي ريخت شناسي",  // 73
    "اندازه پنجره",  // 74
    "بيشينه",  // 75
    "كمينه",  // 76
    "بازكردن",  // 77
    "بستن",  // 78
    "چرخش",  // 79
    "وارونه كردن",  // 80
    "افقي",  // 81
    "عمودي",  // 82
    "تصوير در حوزه فركانس",  // 83
    "ناحيه پاكسازي را انتخاب كنيد",  // 84
    "پاك كردن",  // 85
    "بازنشاني",  // 86
    "متحرك سازي",  // 87
    "بارگذاري فيلتر",  // 88
    "ذخيره فيلتر",  // 89
    "نقشه برجستگي",  // 90
    "چاپ",  // 91
    "حاشيه ها",  // 92
    "اينچ",  // 93
    "راست",  // 94
    "پايين",  // 95
    "موقعيت",  // 96
    "اندازه",  // 97
    "عادي",  // 98
    "متناسب با صفحه",  // 99
    "كشيدن تا صفحه",  // 100
    "اندازه مشخص",  // 101
    "تصحيح گاما",  // 102
    "مقدار",  // 103
    "تنظيم چاپ",  // 104
    "حاشيه چپ",  // 105
    "حاشيه بالا",  // 106
    "حاشيه راست",  // 107
    "حاشيه پايين",  // 108
    "محل/اندازه",  // 109
    "بالا چپ",  // 110
    "بالا وسط",  // 111
    "بالا راست",  // 112
    "وسط چپ",  // 113
    "وسط",  // 114
    "وسط راست",  // 115
    "پايين چپ",  // 116
    "پايين وسط",  // 117
    "پايين راست",  // 118
    "بستن",  // 119
    "اعمال",  // 120
    "واحدهاي اندازه گيري",  // 121
    "واحدها",  // 122
    "نرخ",  // 123
    "همه گرافيك ها",  // 124
    "Video for Windows",  // 125
    "فايل",  // 126
    "حافظه",  // 127
    "پيش نمايش را با تغييرات انتخاب شده به طور خودكار به روز مي كند",  // 128
    "چاپ همه",  // 129
    "چاپ انتخاب شده ها",  // 130
    "فايلهاي گرافيكي عمومي",  // 131
    "همه فايلها",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "تيزكردن",  // 137
    "كانال ها",  // 138
    "پيكسل",  // 139
    "فريم",  // 140
    "بيت",  // 141
    "بايت",  // 142
    "dpi",  // 143
    "KB",  // 144
    "متناسب",  // 145
};

// Opening and closing carry the word for an operation, 开运算 at 77 and 闭运算 at 78, so they stay apart
// from 关闭 at 119. The text at 55, 共, means "in total" and leads a count, whereas the European rows
// have a word that links two numbers. 颜色 at 33 is a colour, and 颜色数 at 58 is a number of colours.
// OK is translated at 3. Several corner and edge texts at 110 to 118 are only two characters long,
// so a dialog laid out for this row may be too narrow for the other languages.
const char* const kChinese[IEMessageCount] = {
    "预览",  // 0
    "原始",  // 1
    "结果",  // 2
    "确定",  // 3
    "取消",  // 4
    "锁定预览",  // 5
    "将结果复制到原始图像",  // 6
    "对比度",  // 7
    "亮度",  // 8
    "色调",  // 9
    "饱和度",  // 10
    "值",  // 11
    "基本颜色",  // 12
    "新颜色",  // 13
    "明度",  // 14
    "红",  // 15
    "绿",  // 16
    "蓝",  // 17
    "滤镜值",  // 18
    "预设",  // 19
    "除数",  // 20
    "载入",  // 21
    "保存",  // 22
    "均衡化",  // 23
    "阈值",  // 24
    "均衡",  // 25
    "直方图",  // 26
    "灰色",  // 27
    "光线",  // 28
    "左",  // 29
    "上",  // 30
    "宽度",  // 31
    "高度",  // 32
    "颜色",  // 33
    "原始图像比例",  // 34
    "透镜",  // 35
    "折射",  // 36
    "参数预览",  // 37
    "质量",  // 38
    "DCT 方法",  // 39
    "平滑系数",  // 40
    "灰度",  // 41
    "最优哈夫曼",  // 42
    "原始大小",  // 43
    "压缩后大小",  // 44
    "高级",  // 45
    "渐进式",  // 46
    "压缩",  // 47
    "图像索引",  // 48
    "光度",  // 49
    "扫描文档信息",  // 50
    "名称",  // 51
    "描述",  // 52
    "页面名称",  // 53
    "页码",  // 54
    "共",  // 55
    "水平位置 (英寸)",  // 56
    "垂直位置 (英寸)",  // 57
    "颜色数",  // 58
    "透明",  // 59
    "透明色",  // 60
    "隔行扫描",  // 61
    "背景",  // 62
    "水平位置",  // 63
    "垂直位置",  // 64
    "延迟时间",  // 65
    "滤镜",  // 66
    "波浪",  // 67
    "振幅",  // 68
    "波长",  // 69
    "相位",  // 70
    "反射",  // 71
    "自定义滤镜",  // 72
    "形态学滤镜",  // 73
    "窗口大小",  // 74
    "最大值",  // 75
    "最小值",  // 76
    "开运算",  // 77
    "闭运算",  // 78
    "旋转",  // 79
    "翻转",  // 80
    "水平",  // 81
    "垂直",  // 82
    "频域图像",  // 83
    "选择要清除的区域",  // 84
    "清除",  // 85
    "重置",  // 86
    "动画",  // 87
    "载入滤镜",  // 88
    "保存滤镜",  // 89
    "凹凸贴图",  // 90
    "打印",  // 91
    "页边距",  // 92
    "英寸",  // 93
    "右",  // 94
    "下",  // 95
    "位置",  // 96
    "大小",  // 97
    "正常",  // 98
    "适合页面",  // 99
    "拉伸到页面",  // 100
    "指定大小",  // 101
    "伽马校正",  // 102
    "值",  // 103
    "打印设置",  // 104
    "左边距",  // 105
    "上边距",  // 106
    "右边距",  // 107
    "下边距",  // 108
    "位置/大小",  // 109
    "左上",  // 110
    "中上",  // 111
    "右上",  // 112
    "左中",  // 113
    "居中",  // 114
    "右中",  // 115
    "左下",  // 116
    "中下",  // 117
    "右下",  // 118
    "关闭",  // 119
    "应用",  // 120
    "度量单位",  // 121
    "单位",  // 122
    "比率",  // 123
    "所有图形",  // 124
    "Video for Windows",  // 125
    "文件",  // 126
    "内存",  // 127
    "根据您选择的更改自动更新预览",  // 128
    "全部打印",  // 129
    "打印所选",  // 130
    "一般图像文件",  // 131
    "所有文件",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "锐化",  // 137
    "通道",  // 138
    "像素",  // 139
    "帧",  // 140
    "位",  // 141
    "字节",  // 142
    "dpi",  // 143
    "KB",  // 144
    "适合",  // 145
};

// This is a wording of its own and not the simplified table with its characters converted: save is
// 儲存 against 保存 at 22, print 列印 against 打印 at 91, file 檔案 against 文件 at 126, memory 記憶體 against 内存
// at 127, and channels 色版 against 通道 at 138. A text changed in one Chinese table must therefore be
// worded anew for the other. Some entries do look the same in both, such as 位置 at 96 and 大小 at 97,
// and this is no sign of a missed translation.
const char* const kChineseTraditional[IEMessageCount] = {
    "預覽",  // 0
    "原始",  // 1
    "結果",  // 2
    "確定",  // 3
    "取消",  // 4
    "鎖定預覽",  // 5
    "將結果複製到原始圖像",  // 6
    "對比度",  // 7
    "亮度",  // 8
    "色調",  // 9
    "飽和度",  // 10
    "值",  // 11
    "基本顏色",  // 12
    "新顏色",  // 13
    "明度",  // 14
    "紅",  // 15
    "綠",  // 16
    "藍",  // 17
    "濾鏡值",  // 18
    "預設",  // 19
    "除數",  // 20
    "載入",  // 21
    "儲存",  // 22
    "均衡化",  // 23
    "臨界值",  // 24
    "均衡",  // 25
    "直方圖",  // 26
    "灰色",  // 27
    "光線",  // 28
    "左",  // 29
    "上",  // 30
    "寬度",  // 31
    "高度",  // 32
    "顏色",  // 33
    "原始圖像比例",  // 34
    "透鏡",  // 35
    "折射",  // 36
    "參數預覽",  // 37
    "品質",  // 38
    "DCT 方法",  // 39
    "平滑係數",  // 40
    "灰階",  // 41
    "最佳霍夫曼",  // 42
    "原始大小",  // 43
    "壓縮後大小",  // 44
    "進階",  // 45
    "漸進式",  // 46
    "壓縮",  // 47
    "圖像索引",  // 48
    "光度",  // 49
    "掃描文件資訊",  // 50
    "名稱",  // 51
    "描述",  // 52
    "頁面名稱",  // 53
    "頁碼",  // 54
    "共",  // 55
    "水平位置 (英吋)",  // 56
    "垂直位置 (英吋)",  // 57
    "顏色數",  // 58
    "透明",  // 59
    "透明色",  // 60
    "交錯",  // 61
    "背景",  // 62
    "水平位置",  // 63
    "垂直位置",  // 64
    "延遲時間",  // 65
    "濾鏡",  // 66
    "波浪",  // 67
    "振幅",  // 68
    "波長",  // 69
    "相位",  // 70
    "反射",  // 71
    "自訂濾鏡",  // 72
    "形態學濾鏡",  // 73
    "視窗大小",  // 74
    "最大值",  // 75
    "最小值",  // 76
    "開運算",  // 77
    "閉運算",  // 78
    "旋轉",  // 79
    "翻轉",  // 80
    "水平",  // 81
    "垂直",  // 82
    "頻域圖像",  // 83
    "選擇要清除的區域",  // 84
    "清除",  // 85
    "重設",  // 86
    "動畫",  // 87
    "載入濾鏡",  // 88
    "儲存濾鏡",  // 89
    "凹凸貼圖",  // 90
    "列印",  // 91
    "邊界",  // 92
    "英吋",  // 93
    "右",  // 94
    "下",  // 95
    "位置",  // 96
    "大小",  // 97
    "正常",  // 98
    "符合頁面",  // 99
    "延展到頁面",  // 100
    "指定大小",  // 101
    "伽瑪校正",  // 102
    "值",  // 103
    "列印設定",  // 104
    "左邊界",  // 105
    "上邊界",  // 106
    "右邊界",  // 107
    "下邊界",  // 108
    "位置/大小",  // 109
    "左上",  // 110
    "中上",  // 111
    "右上",  // 112
    "左中",  // 113
    "置中",  // 114
    "右中",  // 115
    "左下",  // 116
    "中下",  // 117
    "右下",  // 118
    "關閉",  // 119
    "套用",  // 120
    "度量單位",  // 121
    "單位",  // 122
    "比率",  // 123
    "所有圖形",  // 124
    "Video for Windows",  // 125
    "檔案",  // 126
    "記憶體",  // 127
    "依您選擇的變更自動更新預覽",  // 128
    "全部列印",  // 129
    "列印選取項目",  // 130
    "一般圖像文件",  // 131
    "所有文件",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "銳利化",  // 137
    "色版",  // 138
    "像素",  // 139
    "畫格",  // 140
    "位元",  // 141
    "位元組",  // 142
    "dpi",  // 143
    "KB",  // 144
    "符合",  // 145
};

// The margins at 105 to 108 run left, top, right, bottom, and so do the edges if 29, 30, 94 and 95
// are taken in turn: Venstre, Top, Højre, Bund. The edge texts are thus split over two places in
// the table, because width and height follow the first pair at 31 and 32. Visning at 0 is also the
// word used for the preview in 5, 37 and 128. Billeder at 140 means frames, while 34 and 83 use
// the same noun for the picture. Interlaced at 61 is left in English, as in the German row.
const char* const kDanish[IEMessageCount] = {
    "Visning",  // 0
    "Original",  // 1
    "Resultat",  // 2
    "OK",  // 3
    "Annuller",  // 4
    "Lås visning",  // 5
    "Kopier resultat til original",  // 6
    "Kontrast",  // 7
    "Lysstyrke",  // 8
    "Farvetone",  // 9
    "Mætning",  // 10
    "Værdi",  // 11
    "Grundfarve",  // 12
    "Ny farve",  // 13
    "Luminans",  // 14
    "Rød",  // 15
    "Grøn",  // 16
    "Blå",  // 17
    "Filterværdier",  // 18
    "Forudindstillinger",  // 19
    "Divisor",  // 20
    "Indlæs",  // 21
    "Gem",  // 22
    "Udligning",  // 23
    "Tærskel",  // 24
    "Udlign",  // 25
    "Histogram",  // 26
    "Grå",  // 27
    "Lys",  // 28
    "Venstre",  // 29
    "Top",  // 30
    "Bredde",  // 31
    "Højde",  // 32
    "Farve",  // 33
    "Andel af originalbilledet",  // 34
    "Linse",  // 35
    "Brydning",  // 36
    "Visning af parametre",  // 37
    "Kvalitet",  // 38
    "DCT-metode",  // 39
    "Udjævningsfaktor",  // 40
    "Gråtoner",  // 41
    "Optimal Huffman",  // 42
    "Original størrelse",  // 43
    "Komprimeret størrelse",  // 44
    "Avanceret",  // 45
    "Progressiv",  // 46
    "Komprimering",  // 47
    "Billedindeks",  // 48
    "Fotometri",  // 49
    "Oplysninger om scannet dokument",  // 50
    "Navn",  // 51
    "Beskrivelse",  // 52
    "Sidenavn",  // 53
    "Sidenummer",  // 54
    "af",  // 55
    "Vandret position (tommer)",  // 56
    "Lodret position (tommer)",  // 57
    "Farver",  // 58
    "Gennemsigtig",  // 59
    "Gennemsigtig farve",  // 60
    "Interlaced",  // 61
    "Baggrund",  // 62
    "Vandret position",  // 63
    "Lodret position",  // 64
    "Forsinkelse",  // 65
    "Filter",  // 66
    "Bølge",  // 67
    "Amplitude",  // 68
    "Bølgelængde",  // 69
    "Fase",  // 70
    "Reflekterende",  // 71
    "Brugerfilter",  // 72
    "Morfologiske filtre",  // 73
    "Vinduesstørrelse",  // 74
    "Maksimum",  // 75
    "Minimum",  // 76
    "Åbning",  // 77
    "Lukning",  // 78
    "Roter",  // 79
    "Vend",  // 80
    "Vandret",  // 81
    "Lodret",  // 82
    "Billede i frekvensdomænet",  // 83
    "Vælg det område, der skal renses",  // 84
    "Ryd",  // 85
    "Nulstil",  // 86
    "Animer",  // 87
    "Indlæs filter",  // 88
    "Gem filter",  // 89
    "Reliefkort",  // 90
    "Udskriv",  // 91
    "Margener",  // 92
    "tommer",  // 93
    "Højre",  // 94
    "Bund",  // 95
    "Position",  // 96
    "Størrelse",  // 97
    "Normal",  // 98
    "Tilpas til siden",  // 99
    "Stræk til siden",  // 100
    "Angivet størrelse",  // 101
    "Gammakorrektion",  // 102
    "Værdi",  // 103
    "Udskriftsopsætning",  // 104
    "Venstre margen",  // 105
    "Topmargen",  // 106
    "Højre margen",  // 107
    "Bundmargen",  // 108
    "Placering/størrelse",  // 109
    "Øverst til venstre",  // 110
    "Øverst i midten",  // 111
    "Øverst til højre",  // 112
    "Midt til venstre",  // 113
    "Midte",  // 114
    "Midt til højre",  // 115
    "Nederst til venstre",  // 116
    "Nederst i midten",  // 117
    "Nederst til højre",  // 118
    "Luk",  // 119
    "Anvend",  // 120
    "Måleenheder",  // 121
    "Enheder",  // 122
    "Hastighed",  // 123
    "Al grafik",  // 124
    "Video for Windows",  // 125
    "Fil",  // 126
    "Hukommelse",  // 127
    "Opdaterer automatisk visningen med de ændringer, du har valgt",  // 128
    "Udskriv alle",  // 129
    "Udskriv valgte",  // 130
    "Grafik Filer",  // 131
    "Alle Filer",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Gør skarpere",  // 137
    "Kanaler",  // 138
    "pixel",  // 139
    "billeder",  // 140
    "bit",  // 141
    "byte",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Tilpas",  // 145
};

// Turkish has two letters i: İptal at 4 starts with the dotted capital and Işık at 28 with the
// dotless one. Changing the case of these texts with rules for another language gives wrong
// letters, so they are best shown as they are written. Özgün is the term for the original in 1, 6,
// 34 and 43. The slash at 55 stands for the word between page number and total. Döndür at 79 is to
// rotate and Çevir at 80 to flip, two words that are near in meaning but belong to different
// commands.
const char* const kTurkish[IEMessageCount] = {
    "Önizleme",  // 0
    "Özgün",  // 1
    "Sonuç",  // 2
    "Tamam",  // 3
    "İptal",  // 4
    "Önizlemeyi kilitle",  // 5
    "Sonucu özgüne kopyala",  // 6
    "Karşıtlık",  // 7
    "Parlaklık",  // 8
    "Renk tonu",  // 9
    "Doygunluk",  // 10
    "Değer",  // 11
    "Temel renk",  // 12
    "Yeni renk",  // 13
    "Işıklılık",  // 14
    "Kırmızı",  // 15
    "Yeşil",  // 16
    "Mavi",  // 17
    "Süzgeç değerleri",  // 18
    "Hazır ayarlar",  // 19
    "Bölen",  // 20
    "Yükle",  // 21
    "Kaydet",  // 22
    "Eşitleme",  // 23
    "Eşik",  // 24
    "Eşitle",  // 25
    "Histogram",  // 26
    "Gri",  // 27
    "Işık",  // 28
    "Sol",  // 29
    "Üst",  // 30
    "Genişlik",  // 31
    "Yükseklik",  // 32
    "Renk",  // 33
    "Özgün görüntü oranı",  // 34
    "Mercek",  // 35
    "Kırılma",  // 36
    "Parametre önizlemesi",  // 37
    "Kalite",  // 38
    "DCT yöntemi",  // 39
    "Yumuşatma katsayısı",  // 40
    "Gri tonlama",  // 41
    "En iyi Huffman",  // 42
    "Özgün boyut",  // 43
    "Sıkıştırılmış boyut",  // 44
    "Gelişmiş",  // 45
    "Aşamalı",  // 46
    "Sıkıştırma",  // 47
    "Görüntü sırası",  // 48
    "Fotometrik",  // 49
    "Taranan belge bilgisi",  // 50
    "Ad",  // 51
    "Açıklama",  // 52
    "Sayfa adı",  // 53
    "Sayfa numarası",  // 54
    "/",  // 55
    "Yatay konum (inç)",  // 56
    "Dikey konum (inç)",  // 57
    "Renkler",  // 58
    "Saydam",  // 59
    "Saydam renk",  // 60
    "Geçmeli",  // 61
    "Arka plan",  // 62
    "Yatay konum",  // 63
    "Dikey konum",  // 64
    "Gecikme süresi",  // 65
    "Süzgeç",  // 66
    "Dalga",  // 67
    "Genlik",  // 68
    "Dalga boyu",  // 69
    "Evre",  // 70
    "Yansıtıcı",  // 71
    "Kullanıcı süzgeci",  // 72
    "Biçimbilimsel süzgeçler",  // 73
    "Pencere boyutu",  // 74
    "En büyük",  // 75
    "En küçük",  // 76
    "Açma",  // 77
    "Kapama",  // 78
    "Döndür",  // 79
    "Çevir",  // 80
    "Yatay",  // 81
    "Dikey",  // 82
    "Frekans alanı görüntüsü",  // 83
    "Temizlenecek bölgeyi seçin",  // 84
    "Temizle",  // 85
    "Sıfırla",  // 86
    "Canlandır",  // 87
    "Süzgeç yükle",  // 88
    "Süzgeç kaydet",  // 89
    "Kabartma haritası",  // 90
    "Yazdır",  // 91
    "Kenar boşlukları",  // 92
    "inç",  // 93
    "Sağ",  // 94
    "Alt",  // 95
    "Konum",  // 96
    "Boyut",  // 97
    "Olağan",  // 98
    "Sayfaya sığdır",  // 99
    "Sayfaya uzat",  // 100
    "Belirtilen boyut",  // 101
    "Gama düzeltmesi",  // 102
    "Değer",  // 103
    "Yazdırma ayarları",  // 104
    "Sol kenar boşluğu",  // 105
    "Üst kenar boşluğu",  // 106
    "Sağ kenar boşluğu",  // 107
    "Alt kenar boşluğu",  // 108
    "Konum/boyut",  // 109
    "Sol üst",  // 110
    "Üst orta",  // 111
    "Sağ üst",  // 112
    "Sol orta",  // 113
    "Orta",  // 114
    "Sağ orta",  // 115
    "Sol alt",  // 116
    "Alt orta",  // 117
    "Sağ alt",  // 118
    "Kapat",  // 119
    "Uygula",  // 120
    "Ölçü birimleri",  // 121
    "Birimler",  // 122
    "Oran",  // 123
    "Tüm grafikler",  // 124
    "Video for Windows",  // 125
    "Dosya",  // 126
    "Bellek",  // 127
    "Önizlemeyi seçtiğiniz değişikliklerle kendiliğinden günceller",  // 128
    "Tümünü yazdır",  // 129
    "Seçilenleri yazdır",  // 130
    "Genel Grafik Dosyaları",  // 131
    "Bütün Dosyalar",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Keskinleştir",  // 137
    "Kanallar",  // 138
    "piksel",  // 139
    "kare",  // 140
    "bit",  // 141
    "bayt",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Sığdır",  // 145
};

// The morphological texts add the word for an operation, 열기 연산 at 77 and 닫기 연산 at 78, which keeps
// the second apart from 닫기, the close button at 119. In the same way 평활화 at 23 is the noun and
// 평활화하기 at 25 the action. 색 at 33 is a colour, while 색 수 at 58 is a number of colours. The edges
// at 29, 30, 94 and 95 are complete words, and the grid at 110 to 118 uses shorter forms, 왼쪽 위 and
// not 왼쪽 위쪽 for the top left corner.
const char* const kKorean[IEMessageCount] = {
    "미리보기",  // 0
    "원본",  // 1
    "결과",  // 2
    "확인",  // 3
    "취소",  // 4
    "미리보기 고정",  // 5
    "결과를 원본에 복사",  // 6
    "대비",  // 7
    "밝기",  // 8
    "색조",  // 9
    "채도",  // 10
    "값",  // 11
    "기본 색",  // 12
    "새 색",  // 13
    "광도",  // 14
    "빨강",  // 15
    "초록",  // 16
    "파랑",  // 17
    "필터 값",  // 18
    "사전 설정",  // 19
    "제수",  // 20
    "불러오기",  // 21
    "저장",  // 22
    "평활화",  // 23
    "임계값",  // 24
    "평활화하기",  // 25
    "히스토그램",  // 26
    "회색",  // 27
    "빛",  // 28
    "왼쪽",  // 29
    "위쪽",  // 30
    "너비",  // 31
    "높이",  // 32
    "색",  // 33
    "원본 이미지 비율",  // 34
    "렌즈",  // 35
    "굴절",  // 36
    "매개변수 미리보기",  // 37
    "품질",  // 38
    "DCT 방식",  // 39
    "다듬기 계수",  // 40
    "회색조",  // 41
    "최적 허프만",  // 42
    "원본 크기",  // 43
    "압축 크기",  // 44
    "고급",  // 45
    "점진적",  // 46
    "압축",  // 47
    "이미지 번호",  // 48
    "측광",  // 49
    "스캔 문서 정보",  // 50
    "이름",  // 51
    "설명",  // 52
    "페이지 이름",  // 53
    "페이지 번호",  // 54
    "/",  // 55
    "가로 위치 (인치)",  // 56
    "세로 위치 (인치)",  // 57
    "색 수",  // 58
    "투명",  // 59
    "투명 색",  // 60
    "인터레이스",  // 61
    "배경",  // 62
    "가로 위치",  // 63
    "세로 위치",  // 64
    "지연 시간",  // 65
    "필터",  // 66
    "물결",  // 67
    "진폭",  // 68
    "파장",  // 69
    "위상",  // 70
    "반사",  // 71
    "사용자 필터",  // 72
    "형태학 필터",  // 73
    "창 크기",  // 74
    "최대",  // 75
    "최소",  // 76
    "열기 연산",  // 77
    "닫기 연산",  // 78
    "회전",  // 79
    "뒤집기",  // 80
    "가로",  // 81
    "세로",  // 82
    "주파수 영역 이미지",  // 83
    "정리할 영역을 선택하십시오",  // 84
    "지우기",  // 85
    "재설정",  // 86
    "애니메이션",  // 87
    "필터 불러오기",  // 88
    "필터 저장",  // 89
    "범프 맵",  // 90
    "인쇄",  // 91
    "여백",  // 92
    "인치",  // 93
    "오른쪽",  // 94
    "아래쪽",  // 95
    "위치",  // 96
    "크기",  // 97
    "보통",  // 98
    "페이지에 맞춤",  // 99
    "페이지에 늘이기",  // 100
    "지정 크기",  // 101
    "감마 보정",  // 102
    "값",  // 103
    "인쇄 설정",  // 104
    "왼쪽 여백",  // 105
    "위쪽 여백",  // 106
    "오른쪽 여백",  // 107
    "아래쪽 여백",  // 108
    "위치/크기",  // 109
    "왼쪽 위",  // 110
    "가운데 위",  // 111
    "오른쪽 위",  // 112
    "왼쪽 가운데",  // 113
    "가운데",  // 114
    "오른쪽 가운데",  // 115
    "왼쪽 아래",  // 116
    "가운데 아래",  // 117
    "오른쪽 아래",  // 118
    "닫기",  // 119
    "적용",  // 120
    "측정 단위",  // 121
    "단위",  // 122
    "비율",  // 123
    "모든 그래픽",  // 124
    "Video for Windows",  // 125
    "파일",  // 126
    "메모리",  // 127
    "선택한 변경 내용으로 미리보기를 자동으로 업데이트합니다",  // 128
    "모두 인쇄",  // 129
    "선택 항목 인쇄",  // 130
    "보통 이미지 파일",  // 131
    "모든 파일",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "선명하게",  // 137
    "채널",  // 138
    "픽셀",  // 139
    "프레임",  // 140
    "비트",  // 141
    "바이트",  // 142
    "dpi",  // 143
    "KB",  // 144
    "맞춤",  // 145
};

// The edges at 29, 30, 94 and 95 are adjectives, Bal, Felső, Jobb and Alsó, and the margins at 105
// to 108 are the same words with margó added, so both sets need to agree. Nyitás and Zárás at 77
// and 78 are the morphological operations, and Bezárás at 119 closes a dialog. Tükrözés at 80 is
// flipping an image and Tükröző at 71 is the reflective option, which differ by their ending
// alone. Some texts are shortened with a full stop, as Vízsz. at 56 and 63 and Függ. at 57 and 64.
const char* const kHungarian[IEMessageCount] = {
    "Előnézet",  // 0
    "Eredeti",  // 1
    "Eredmény",  // 2
    "OK",  // 3
    "Mégsem",  // 4
    "Előnézet zárolása",  // 5
    "Eredmény másolása az eredetibe",  // 6
    "Kontraszt",  // 7
    "Fényerő",  // 8
    "Színárnyalat",  // 9
    "Telítettség",  // 10
    "Érték",  // 11
    "Alapszín",  // 12
    "Új szín",  // 13
    "Fénysűrűség",  // 14
    "Vörös",  // 15
    "Zöld",  // 16
    "Kék",  // 17
    "Szűrőértékek",  // 18
    "Előbeállítások",  // 19
    "Osztó",  // 20
    "Betöltés",  // 21
    "Mentés",  // 22
    "Kiegyenlítés",  // 23
    "Küszöb",  // 24
    "Kiegyenlít",  // 25
    "Hisztogram",  // 26
    "Szürke",  // 27
    "Fény",  // 28
    "Bal",  // 29
    "Felső",  // 30
    "Szélesség",  // 31
    "Magasság",  // 32
    "Szín",  // 33
    "Eredeti kép aránya",  // 34
    "Lencse",  // 35
    "Fénytörés",  // 36
    "Paraméterek előnézete",  // 37
    "Minőség",  // 38
    "DCT módszer",  // 39
    "Simítási tényező",  // 40
    "Szürkeárnyalat",  // 41
    "Optimális Huffman",  // 42
    "Eredeti méret",  // 43
    "Tömörített méret",  // 44
    "Speciális",  // 45
    "Progresszív",  // 46
    "Tömörítés",  // 47
    "Képindex",  // 48
    "Fotometria",  // 49
    "Beolvasott dokumentum adatai",  // 50
    "Név",  // 51
    "Leírás",  // 52
    "Oldalnév",  // 53
    "Oldalszám",  // 54
    "/",  // 55
    "Vízsz. pozíció (hüvelyk)",  // 56
    "Függ. pozíció (hüvelyk)",  // 57
    "Színek",  // 58
    "Átlátszó",  // 59
    "Átlátszó szín",  // 60
    "Váltottsoros",  // 61
    "Háttér",  // 62
    "Vízsz. pozíció",  // 63
    "Függ. pozíció",  // 64
    "Késleltetés",  // 65
    "Szűrő",  // 66
    "Hullám",  // 67
    "Amplitúdó",  // 68
    "Hullámhossz",  // 69
    "Fázis",  // 70
    "Tükröző",  // 71
    "Felhasználói szűrő",  // 72
    "Morfológiai szűrők",  // 73
    "Ablakméret",  // 74
    "Maximum",  // 75
    "Minimum",  // 76
    "Nyitás",  // 77
    "Zárás",  // 78
    "Forgatás",  // 79
    "Tükrözés",  // 80
    "Vízszintes",  // 81
    "Függőleges",  // 82
    "Frekvenciatartománybeli kép",  // 83
    "Jelölje ki a tisztítandó területet",  // 84
    "Törlés",  // 85
    "Visszaállítás",  // 86
    "Animálás",  // 87
    "Szűrő betöltése",  // 88
    "Szűrő mentése",  // 89
    "Domborzati térkép",  // 90
    "Nyomtatás",  // 91
    "Margók",  // 92
    "hüvelyk",  // 93
    "Jobb",  // 94
    "Alsó",  // 95
    "Pozíció",  // 96
    "Méret",  // 97
    "Normál",  // 98
    "Oldalhoz igazítás",  // 99
    "Nyújtás az oldalra",  // 100
    "Megadott méret",  // 101
    "Gammakorrekció",  // 102
    "Érték",  // 103
    "Nyomtatási beállítások",  // 104
    "Bal margó",  // 105
    "Felső margó",  // 106
    "Jobb margó",  // 107
    "Alsó margó",  // 108
    "Hely/méret",  // 109
    "Bal felső",  // 110
    "Felső közép",  // 111
    "Jobb felső",  // 112
    "Bal közép",  // 113
    "Közép",  // 114
    "Jobb közép",  // 115
    "Bal alsó",  // 116
    "Alsó közép",  // 117
    "Jobb alsó",  // 118
    "Bezárás",  // 119
    "Alkalmaz",  // 120
    "Mértékegységek",  // 121
    "Egységek",  // 122
    "Arány",  // 123
    "Minden grafika",  // 124
    "Video for Windows",  // 125
    "Fájl",  // 126
    "Mem.",  // 127
    "Automatikusan frissíti az előnézetet a kiválasztott módosításokkal",  // 128
    "Összes nyomtatása",  // 129
    "Kijelöltek nyomtatása",  // 130
    "Ált. grafikai fájlok",  // 131
    "Minden fálj",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Élesítés",  // 137
    "Csatornák",  // 138
    "képpont",  // 139
    "képkocka",  // 140
    "bit",  // 141
    "bájt",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Igazítás",  // 145
};

// Stores one translated table under its language. The parameter is a reference to an array of
// exactly IEMessageCount pointers, so a table declared with another size is refused by the
// compiler; a plain pointer would have lost the length and let the loop run past the end. The size
// check covers the array and not its contents: a null element is not tested for and must not
// occur. The tables have static storage, so the pointers handed on stay valid for the whole run.
void Fill(TMsgLanguage language, const char* const (&texts)[IEMessageCount]) {
  // Only the first byte is read, and a zero there means an empty text, which is passed over. For
  // German at i = 4 the byte is 'A', and "Abbrechen" is stored as message 4. For Polish at i = 123
  // it is the terminator, so IESetMessage is not called and the loop goes on with 124. Skipping is
  // needed because storing "" would put a blank caption in place of the English one. A text of a
  // single space would count as filled and be stored.
  for (int i = 0; i < IEMessageCount; ++i)
    if (texts[i][0]) IESetMessage(language, i, texts[i]);
}

// Copies the English row message by message from IEEnglishMessage, so the English words have one
// source and there is no table for them here. Unlike Fill it has no test for an empty text:
// whatever the core returns for an index is stored. The index runs over the same range, 0 to 145,
// as the translated tables, so a new message needs an English text in the core as well as a line
// in each of the twenty tables.
void FillEnglish() {
  for (int i = 0; i < IEMessageCount; ++i) IESetMessage(msEnglish, i, IEEnglishMessage(i));
}
// Each of these wrappers pairs a language constant with a table by hand. The tables all have the
// same type, so a wrong pairing would compile and show one language under the name of another;
// check both names when copying a line. All 146 Italian texts are stored.
void FillItalian() { Fill(msItalian, kItalian); }
// No German text is empty, so 146 are stored. The letters ä, ö, ü and ß all exist in code page
// 1252, which is the limit for new entries too.
void FillGerman() { Fill(msGerman, kGerman); }
// Spanish stays within code page 1252, including Í at the start of entry 48. The two English file
// type names go through Fill like any other text, since it looks at emptiness and not at language.
void FillSpanish() { Fill(msSpanish, kSpanish); }
// French fits code page 1252 with its accented capitals, such as É in 23, 25 and 100. An accent
// typed as a separate combining mark would look the same in an editor but has no place in that
// code page.
void FillFrench() { Fill(msFrench, kFrench); }
// There is one Portuguese constant and one table, so readers in Portugal and Brazil get the same
// words. The ã and õ of texts such as 10 and 96 are within code page 1252.
void FillPortuguese() { Fill(msPortuguese, kPortuguese); }
// Greek belongs to code page 1253, which has the accented vowels used here, as ό and ή, but not
// the older multiple accents. In UTF-8 a Greek letter takes two bytes: Φως at 28 is three letters
// and six bytes.
void FillGreek() { Fill(msGreek, kGreek); }
// Russian is limited to code page 1251. It includes ё, used in entry 16, which lies outside the
// main run of the alphabet and is easily lost in hand-made character ranges.
void FillRussian() { Fill(msRussian, kRussian); }
// Dutch uses code page 1252 and needs little beyond ASCII: ë in entries 6 and 90 and ï in entry
// 61. Those three texts are the ones to look at if the encoding of the source is ever in doubt.
void FillDutch() { Fill(msDutch, kDutch); }
// Swedish å, ä and ö are in code page 1252. Many texts begin with or contain one of them, for
// example Överkant at 30, whose first byte in UTF-8 is a lead byte and not zero, so Fill stores
// it.
void FillSwedish() { Fill(msSwedish, kSwedish); }
// The one call that stores fewer texts than it visits: 145 of 146, since entry 123 is empty.
// Polish letters such as ł and ż need code page 1250; the western page 1252 lacks them.
void FillPolish() { Fill(msPolish, kPolish); }
// Japanese is written with code page 932 in mind. The table itself is UTF-8, in which kana and
// kanji take three bytes each, so a limit counted in bytes is reached after far fewer characters
// than in a Latin row.
void FillJapanese() { Fill(msJapanese, kJapanese); }
void FillCzech() { Fill(msCzech, kCzech); }
// Finnish needs only ä and ö beyond ASCII, both in code page 1252. Its long compounds, for
// instance Yleisimmät grafiikkatiedostot at 131, are a useful test of caption widths.
void FillFinnish() { Fill(msFinnish, kFinnish); }
// Farsi uses code page 1256, an Arabic page that also has the Persian letters پ, چ and گ found in
// this table. Direction is not part of the text: the call stores letters only, and layout from
// right to left has to come from the code that shows them.
void FillFarsi() { Fill(msFarsi, kFarsi); }
// Simplified Chinese goes with code page 936. Its constant is msChinese, without a word for the
// script, so the pairing to watch is with the traditional call on the next line.
void FillChinese() { Fill(msChinese, kChinese); }
// Traditional Chinese goes with code page 950, which does not cover the simplified characters. A
// line copied over from kChinese, such as 亮度, may fit by chance, but 预览 would not.
void FillChineseTraditional() { Fill(msChineseTraditional, kChineseTraditional); }
// Danish æ, ø and å are in code page 1252. The comma inside entry 84 and in 128 is part of the
// sentence; it stands within the quotes and does not separate array elements.
void FillDanish() { Fill(msDanish, kDanish); }
// Turkish has code page 1254, which is page 1252 with six letters exchanged, among them ğ, ı, İ
// and ş. Text written in one page and read in the other looks nearly right, and these letters show
// the mistake.
void FillTurkish() { Fill(msTurkish, kTurkish); }
// Korean goes with code page 949. A syllable such as 값 at 11 is one character and three bytes, EA
// B0 92, in UTF-8, so again the first byte is non-zero although the text is a single sign.
void FillKorean() { Fill(msKorean, kKorean); }
// Hungarian ő and ű, as in Szűrő at 66, are in code page 1250 but not in 1252, where õ and û are
// the nearest letters. Those two are a common sign that a text was typed or converted with the
// western page.
void FillHungarian() { Fill(msHungarian, kHungarian); }

}  // namespace

// Fills the message table for English and twenty translations, one call for each language. With
// 146 messages and the single empty Polish text this makes 21 * 146 - 1 = 3065 calls of
// IESetMessage. It takes no argument and keeps no state of its own, so it can serve as a start-up
// step by address, and running it again passes the same texts once more. A new language needs a
// table, a wrapper and a line here; without this line the table would compile and its texts would
// not be stored.
void IEFillLanguageMessages() {
  // English comes first, so the row that the Polish gap relies on is filled before any translation
  // is.
  FillEnglish();
  // From here on the order does not affect the result, since each call passes a different language
  // constant and none reads what another has stored.
  FillItalian();
  FillGerman();
  FillSpanish();
  FillFrench();
  FillPortuguese();
  FillGreek();
  FillRussian();
  FillDutch();
  FillSwedish();
  // Leaves message 123 unset for Polish; any later code that walks over the rows must allow for
  // one that is not complete.
  FillPolish();
  FillJapanese();
  FillCzech();
  FillFinnish();
  FillFarsi();
  FillChinese();
  // The traditional row is filled separately from its own table, and nothing is taken over from
  // the simplified row stored just before.
  FillChineseTraditional();
  FillDanish();
  FillTurkish();
  FillKorean();
  // The last row. There is no result and no report of failure, so the caller cannot learn from
  // this function whether a text was refused.
  FillHungarian();
}

// Puts together the start-up and shutdown functions of the widget library and registers them in
// one go, then registers the parameters dialog. It only takes addresses: no message is filled and
// no component is set up by the assignments themselves. It must therefore run before the point at
// which the registered steps are carried out, otherwise the translated texts and the components
// would be missing.
void IERegisterMessageTable() {
  // The widget library's start-up steps: whoever adds another registers it
  // here with these, since a registration replaces them all.
  TIEUIStartupSteps steps;
  // The message table has no matching free step, unlike the four components below, because its
  // texts are literals with static storage and own no memory here.
  steps.FillMessageTable = &IEFillLanguageMessages;
  // From here the steps come in pairs of an init and a free function. Set both halves together: an
  // init without its free would leave whatever it sets up in place at the end.
  steps.PresetImInit = &IEPresetImInit;
  // The free half for the step above. The two members take functions of the same plain form, so an
  // exchange of the pair may well compile; the name on both sides of the assignment is the check.
  steps.PresetImFree = &IEPresetImFree;
  // Text support has its own pair and does not rely on the one before it being registered in this
  // function; the order of these assignments says nothing about the order in which the steps are
  // run.
  steps.TextCInit = &IETextCInit;
  // Belongs to IETextCInit; if text support is ever left out of a program, both lines go.
  steps.TextCFree = &IETextCFree;
  // The vector pair follows the same rule. The address is taken with & and without brackets, since
  // a call at this point would run the set-up too early.
  steps.VectInit = &IEVectInit;
  // Undoes IEVectInit and is stored for later, so it must be a function that still exists at
  // program end, which a free function does.
  steps.VectFree = &IEVectFree;
  // The view pair has another name prefix than the three before it but is used in the same way, as
  // init and free steps.
  steps.ViewInit = &VizidAdViewInit;
  // Last of the nine members assigned here. A member added to the structure later needs its line
  // before the registration below.
  steps.ViewFree = &VizidAdViewFree;
  // Comes after all the assignments, because steps is a local variable that ends with this
  // function and whatever is set on it later would come too late for this call.
  IERegisterUIStartup(steps);
  // The I/O components' format-parameters dialog.
  IERegisterPreviewsDialog();
}
